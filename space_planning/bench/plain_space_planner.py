"""The planning pass written plainly in the host language, for comparison.

Same rules as the modules: the ranked list (catalogue join, location join,
stable sort by id, one record per title), the node's list, the greedy walk
with its charges and the delete rule, the scheduling calls and the cloud step.
"""
import logging
from dataclasses import dataclass

EXTRA_SPACE_FOR_ASSETS = 9
SAFETY_MARGIN_SPACE = 5


@dataclass
class PriorityVod:
    id: int
    name_vod: str
    size: float
    location: str


@dataclass
class LocalVod:
    name: str
    size: float
    location: str


@dataclass
class VodPriorityResult:
    vods_to_be_download: list
    space_after_download: float


def _location_of(located):
    return located.get("location") if located else None


@dataclass
class RankedTitlesQuery:
    vod_client: object

    def global_vods_by_name(self):
        return {vod["name"]: vod for vod in self.vod_client.all()}

    def locations_by_name(self):
        return {location["name"]: location for location in self.vod_client.locations()}

    def to_priority_vod(self, vod):
        return PriorityVod(**vod)

    def execute(self):
        global_vods = self.global_vods_by_name()
        locations = self.locations_by_name()
        working = []
        for vod in self.vod_client.priority_vods():
            listed = global_vods.get(vod["name_vod"])
            if not listed:
                continue
            located = locations.get(vod["name_vod"])
            vod["size"] = listed.get("size", 0)
            vod["location"] = _location_of(located)
            working.append(vod)
        return [self.to_priority_vod(vod) for vod in sorted(working, key=lambda vod: vod["id"])]


@dataclass
class NodeTitlesQuery:
    vod_client: object

    def locations_by_name(self):
        return {location["name"]: location for location in self.vod_client.locations()}

    def to_local_vod(self, vod):
        return LocalVod(name=vod["name"], size=vod["size"], location=vod["location"])

    def execute(self):
        locations = self.locations_by_name()
        working = []
        for vod in self.vod_client.local_vods():
            vod["location"] = _location_of(locations.get(vod["name"]))
            working.append(vod)
        return [self.to_local_vod(vod) for vod in working]


@dataclass
class SpacePlanner:
    node_titles_query: object
    ranked_titles_query: object
    disk_gauge: object
    vod_client: object

    def execute(self):
        gauge = self.disk_gauge
        volume = gauge.get_vod_storage_free_space() if gauge.is_vod_volume_mounted() else gauge.get_root_free_space()
        if volume - SAFETY_MARGIN_SPACE < 0:
            logging.info("Not enough space in vod storage")
            return None
        priority_vods = self.ranked_titles_query.execute()
        local_vods = self.node_titles_query.execute()
        vods_to_be_download = self.vods_to_be_download(priority_vods, local_vods)
        if vods_to_be_download:
            self.vod_client.schedule_local(vods=self.to_minimal(vods_to_be_download))
        try:
            if self.vod_client.availables():
                self.vod_client.schedule_all("cloud")
                logging.info("Scheduling all vods in cloud")
        except Exception as failure:
            logging.error("Error on scheduling all vods in cloud: %s", failure)
        return VodPriorityResult(vods_to_be_download,
                                 self.calculate_total_size([vod.size for vod in vods_to_be_download]))

    def vods_to_be_download(self, priority_vods, local_vods):
        gauge = self.disk_gauge
        result = []
        vod_storage_free_space = gauge.get_vod_storage_free_space() - SAFETY_MARGIN_SPACE
        root_free_space = gauge.get_root_free_space()
        additional_size_mb = 0 if gauge.is_vod_volume_mounted() else EXTRA_SPACE_FOR_ASSETS
        local_vods_names = {vod.name for vod in local_vods}
        not_existing_locally = [vod for vod in priority_vods if vod.name_vod not in local_vods_names]
        for vod in not_existing_locally:
            if gauge.is_vod_volume_mounted():
                root_free_space -= EXTRA_SPACE_FOR_ASSETS / 1024
            vod_storage_free_space -= (vod.size + additional_size_mb) / 1024
            if vod_storage_free_space < 0 or root_free_space < 0:
                break
            result.append(vod)
        chosen = {vod.name_vod for vod in result}
        remaining_vods = [vod for vod in not_existing_locally if vod.name_vod not in chosen]
        if vod_storage_free_space < 0 and remaining_vods:
            local_not_cloud_vods = [vod.name for vod in local_vods if vod.location != "cloud"]
            priority_vods_by_name = {vod.name_vod for vod in priority_vods}
            vods_to_exclude = [name for name in local_not_cloud_vods if name not in priority_vods_by_name]
            if vods_to_exclude:
                self.vod_client.delete(vods_to_exclude)
        return result

    def to_minimal(self, vods_to_be_download):
        by_name = self.minimal_by_name()
        return [by_name[vod.name_vod] for vod in vods_to_be_download]

    def minimal_by_name(self):
        return {vod["name"]: vod for vod in self.vod_client.minimal()}

    def calculate_total_size(self, sizes):
        return sum(size / 1024 for size in sizes if size is not None)
