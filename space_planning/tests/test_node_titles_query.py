"""The list of the titles the node holds, joined with the location list."""
import pytest

from nolu.vod.node_titles_query import LocalVod, NodeTitlesQuery


@pytest.fixture
def client(node_modules):
    return node_modules.Client(node_modules.Env())


def run(client, node_modules, local, locations):
    node_modules.Client.answers = {"local_vods": local, "locations": locations}
    return NodeTitlesQuery(client).execute()


def test_joins_locations_in_the_clients_order(client, node_modules):
    local = [
        {"name": "z", "size": 3, "available": False, "location": "stale"},
        {"name": "a", "size": 1.5},
        {"name": "m", "size": None},
        {"name": "a", "size": 2},
        {"name": "q", "size": 4},
    ]
    locations = [
        {"name": "a", "location": "local"},
        {"name": "a", "location": "cloud"},
        {"name": "m"},
        {"name": "other", "location": "cloud"},
    ]
    held = run(client, node_modules, local, locations)
    assert held == [
        LocalVod(name="z", size=3, location=None),
        LocalVod(name="a", size=1.5, location="cloud"),
        LocalVod(name="m", size=None, location=None),
        LocalVod(name="a", size=2, location="cloud"),
        LocalVod(name="q", size=4, location=None),
    ]
    assert [name for name, _, _ in client.calls] == ["locations", "local_vods"]
    assert local[0] == {"name": "z", "size": 3, "available": False, "location": None}


def test_empty_list_gives_an_empty_list(client, node_modules):
    assert run(client, node_modules, [], [{"name": "a", "location": "cloud"}]) == []


def test_record_without_size_fails_after_every_record_got_its_location(client, node_modules):
    local = [{"name": "a", "size": 1}, {"name": "b"}, {"name": "c", "size": 1}]
    with pytest.raises(KeyError, match="'size'"):
        run(client, node_modules, local, [{"name": "c", "location": "cloud"}])
    assert [record["location"] for record in local] == [None, None, "cloud"]


def test_record_without_name_fails_before_later_records_are_touched(client, node_modules):
    local = [{"name": "a", "size": 1}, {"size": 1}, {"name": "c", "size": 1}]
    with pytest.raises(KeyError, match="'name'"):
        run(client, node_modules, local, [])
    assert "location" in local[0] and "location" not in local[2]


def test_location_record_without_name_fails(client, node_modules):
    with pytest.raises(KeyError, match="'name'"):
        run(client, node_modules, [{"name": "a", "size": 1}], [{"location": "cloud"}])


def test_a_replaced_to_local_vod_makes_every_record(client, node_modules):
    class Named(NodeTitlesQuery):
        def to_local_vod(self, vod):
            return vod["name"].upper()

    local = [{"name": "a", "size": 1}, {"name": "b"}]     # no size: only our own method needs it
    node_modules.Client.answers = {"local_vods": local, "locations": []}
    assert Named(client).execute() == ["A", "B"]

    query = NodeTitlesQuery(client)
    query.to_local_vod = lambda vod: (vod["name"], vod["location"])
    node_modules.Client.answers = {"local_vods": [{"name": "a", "size": 1}], "locations": [{"name": "a", "location": "cloud"}]}
    assert query.execute() == [("a", "cloud")]
    assert query.to_local_vod.__name__ == "<lambda>"
    assert NodeTitlesQuery(client).to_local_vod({"name": "x", "size": 2, "location": None}) == LocalVod("x", 2, None)
