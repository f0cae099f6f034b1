"""The title queries given what a caller may hand them, side by side with the
plain host version of the same rules (space_planning/bench): maps and records
that are dict subclasses or other mappings, records changed by a caller's
code while the pass runs, and record classes replaced by the caller."""
import re

import pytest

import nolu.vod.node_titles_query as node_module
import nolu.vod.ranked_titles_query as ranked_module
from space_planning.bench import plain_space_planner as plain


class ListsClient:
    def __init__(self, lists):
        self.lists = lists

    def all(self):
        return self.lists["all"]

    def locations(self):
        return self.lists["locations"]

    def priority_vods(self):
        return self.lists["priority_vods"]

    def local_vods(self):
        return self.lists["local_vods"]


def outcome(query_class, lists):
    """The records a query makes (class name and fields), or its failure's
    kind and the names it quotes."""
    try:
        return [(type(made).__name__, dict(vars(made))) for made in query_class(ListsClient(lists)).execute()]
    except Exception as failure:
        return type(failure), sorted(set(re.findall(r"'([^']*)'", str(failure))))


QUERIES = {
    "ranked": (ranked_module.RankedTitlesQuery, plain.RankedTitlesQuery),
    "node": (node_module.NodeTitlesQuery, plain.NodeTitlesQuery),
}


def ours_and_plain(kind, make_lists, mixin=None):
    ours, theirs = QUERIES[kind]
    if mixin:
        ours, theirs = type("Query", (mixin, ours), {}), type("Query", (mixin, theirs), {})
    return outcome(ours, make_lists()), outcome(theirs, make_lists())


# ---- maps and records that are not plain dicts ------------------------------

class FoldedMap(dict):
    """Keys folded to lower case; its own get folds the key it is asked for."""

    def get(self, key, default=None):
        return dict.get(self, key.lower(), default)


class IndexedMap(dict):
    """Its own subscript and `in` fold the key; `get` stays dict's own."""

    def __getitem__(self, key):
        return dict.__getitem__(self, key.lower())

    def __contains__(self, key):
        return dict.__contains__(self, key.lower())


class ReadOnlyMap:
    """A mapping that is no dict at all."""

    def __init__(self, pairs):
        self._records = dict(pairs)

    def get(self, key, default=None):
        return self._records.get(key.lower(), default)


class Sized(dict):
    def get(self, key, default=None):
        return 7 if key == "size" else dict.get(self, key, default)


class Located(dict):
    def get(self, key, default=None):
        return "cloud" if key == "location" else dict.get(self, key, default)


def maps_of(map_class, catalogue=False, locations=False):
    class Maps:
        if catalogue:
            def global_vods_by_name(self):
                return map_class((record["name"].lower(), record) for record in self.vod_client.all())
        if locations:
            def locations_by_name(self):
                return map_class((record["name"].lower(), record) for record in self.vod_client.locations())
    return Maps


def ranked_lists(catalogue_record=dict, location_record=dict):
    return lambda: {
        "all": [catalogue_record(name="a", size=1), catalogue_record(name="b", size=2)],
        "locations": [location_record(name="a", location="disk"), location_record(name="b")],
        "priority_vods": [{"id": 2, "name_vod": "A"}, {"id": 1, "name_vod": "b"}],
    }


def node_lists(location_record=dict):
    return lambda: {
        "locations": [location_record(name="a", location="disk"), location_record(name="b")],
        "local_vods": [{"name": "A", "size": 1}, {"name": "b", "size": 2}],
    }


@pytest.mark.parametrize("kind, make_lists, mixin", [
    ("ranked", ranked_lists(), maps_of(FoldedMap, catalogue=True)),
    ("ranked", ranked_lists(), maps_of(FoldedMap, locations=True)),
    ("ranked", ranked_lists(), maps_of(FoldedMap, catalogue=True, locations=True)),
    ("ranked", ranked_lists(), maps_of(IndexedMap, catalogue=True, locations=True)),
    ("ranked", ranked_lists(), maps_of(ReadOnlyMap, locations=True)),
    ("ranked", ranked_lists(catalogue_record=Sized), None),
    ("ranked", ranked_lists(location_record=Located), None),
    ("node", node_lists(), maps_of(FoldedMap, locations=True)),
    ("node", node_lists(), maps_of(IndexedMap, locations=True)),
    ("node", node_lists(), maps_of(ReadOnlyMap, locations=True)),
    ("node", node_lists(location_record=Located), None),
], ids=["catalogue map with its own get", "location map with its own get", "both maps with their own get",
        "maps with their own subscript only", "location map that is no dict", "catalogue record with its own get",
        "location record with its own get", "node: location map with its own get",
        "node: location map with its own subscript only", "node: location map that is no dict",
        "node: location record with its own get"])
def test_maps_and_records_answer_through_their_own_lookup(node_modules, kind, make_lists, mixin):
    ours, theirs = ours_and_plain(kind, make_lists, mixin)
    assert ours == theirs


# ---- records changed by a caller's code while the pass runs -----------------

class Acts(dict):
    """A record whose first truth test runs `action`, then answers true."""

    def __init__(self, action, **fields):
        super().__init__(**fields)
        self.action = action

    def __bool__(self):
        action, self.action = self.action, lambda: None
        action()
        return True


class Rank(int):
    """An id whose first comparison runs `action`."""

    def __new__(cls, value, action=lambda: None):
        made = super().__new__(cls, value)
        made.action = action
        return made

    def __lt__(self, other):
        action, self.action = self.action, lambda: None
        action()
        return int(self) < int(other)


def ranked_changed_by(change):
    """The second catalogue record's truth test runs change(priority)."""
    def make():
        priority = [{"id": 1, "name_vod": "a"}, {"id": 2, "name_vod": "b"}]
        catalogue = [{"name": "a", "size": 1}, Acts(lambda: change(priority), name="b", size=2)]
        return {"all": catalogue, "locations": [], "priority_vods": priority}
    return make


def ranked_compared_with(change):
    """The first comparison of the two ids (the second's less-than) runs change(priority)."""
    def make():
        priority = []
        priority += [{"id": Rank(2), "name_vod": "a"}, {"id": Rank(1, lambda: change(priority)), "name_vod": "b"}]
        return {"all": [{"name": "a"}, {"name": "b"}], "locations": [], "priority_vods": priority}
    return make


def node_changed_by(change):
    """The second title's location record's truth test runs change(local)."""
    def make():
        local = [{"name": "a", "size": 1}, {"name": "b", "size": 2}]
        locations = [{"name": "a", "location": "disk"}, Acts(lambda: change(local), name="b", location="cloud")]
        return {"locations": locations, "local_vods": local}
    return make


@pytest.mark.parametrize("kind, make_lists", [
    ("ranked", ranked_changed_by(lambda priority: priority[0].update(name_vod="renamed"))),
    ("ranked", ranked_changed_by(lambda priority: priority[0].update(rank=7))),
    ("ranked", ranked_changed_by(lambda priority: priority[0].pop("id"))),
    ("ranked", ranked_changed_by(lambda priority: priority[0].update(id=9))),
    ("ranked", ranked_compared_with(lambda priority: priority[0].update(name_vod="late"))),
    ("ranked", ranked_compared_with(lambda priority: priority[0].update(extra=1))),
    ("node", node_changed_by(lambda local: local[0].update(size=5))),
    ("node", node_changed_by(lambda local: local[0].update(name="renamed"))),
    ("node", node_changed_by(lambda local: local[0].pop("size"))),
    ("node", node_changed_by(lambda local: local[0].pop("location"))),
], ids=["truth test renames an earlier record", "truth test adds a key to an earlier record",
        "truth test drops an earlier id", "truth test changes an earlier id", "comparison renames a record",
        "comparison adds a key to a record", "node: truth test changes an earlier size",
        "node: truth test renames an earlier record", "node: truth test drops an earlier size",
        "node: truth test drops an earlier location"])
def test_each_record_is_read_as_it_stands_when_its_record_is_made(node_modules, kind, make_lists):
    ours, theirs = ours_and_plain(kind, make_lists)
    assert ours == theirs


# ---- record classes replaced by the caller ----------------------------------

def own_new(base):
    class OwnNew(base):
        def __new__(cls, **fields):
            return super().__new__(cls)
    return OwnNew


def own_metaclass(base):
    class Meta(type):
        def __call__(cls, **fields):
            return super().__call__(**fields)
    return Meta("WithMeta", (base,), {})


def own_setattr(base):
    class Setter(base):
        def __setattr__(self, name, value):
            super().__setattr__(name, ("set", value))
    return Setter


def keywords_only(base):
    class KeywordsOnly:
        def __init__(self, **fields):
            self.__dict__.update(fields)
    return KeywordsOnly


def plain_subclass(base):
    return type("Sub", (base,), {})


class CallsOwnMethod:
    def to_priority_vod(self, vod):
        return super().to_priority_vod(vod)

    def to_local_vod(self, vod):
        return super().to_local_vod(vod)


@pytest.mark.parametrize("replace", [own_new, own_metaclass, own_setattr, keywords_only, plain_subclass])
@pytest.mark.parametrize("kind, through_own_method", [("ranked", False), ("ranked", True), ("node", False),
                                                      ("node", True)])
def test_a_replaced_record_class_is_called_as_the_rule_calls_it(node_modules, monkeypatch, replace, kind,
                                                                through_own_method):
    module, name, make_lists = {
        "ranked": (ranked_module, "PriorityVod", ranked_lists()),
        "node": (node_module, "LocalVod", node_lists()),
    }[kind]
    replaced = replace(getattr(module, name))
    monkeypatch.setattr(module, name, replaced)
    monkeypatch.setattr(plain, name, replaced)
    ours, theirs = ours_and_plain(kind, make_lists, CallsOwnMethod if through_own_method else None)
    assert ours == theirs
    assert ours and all(made[0] == replaced.__name__ for made in ours)
