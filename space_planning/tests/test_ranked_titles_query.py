"""The ranked title list built from the client's priority list, catalogue and
location list, and the plain records of the title queries."""
import pytest

from nolu.vod.node_titles_query import LocalVod, NodeTitlesQuery
from nolu.vod.ranked_titles_query import PriorityVod, RankedTitlesQuery


@pytest.fixture
def client(node_modules):
    return node_modules.Client(node_modules.Env())


def run(client, node_modules, priority, catalogue, locations):
    node_modules.Client.answers = {"priority_vods": priority, "all": catalogue, "locations": locations}
    return RankedTitlesQuery(client).execute()


def test_joins_drops_and_ranks(client, node_modules):
    catalogue = [
        {"name": "a", "size": 10, "available": False},
        {"name": "b", "size": 20},
        {"name": "b", "size": 21},            # the later record gives the size
        {"name": "c"},                        # no size: 0
        {"name": "d", "size": None},          # null stays null
        {"name": "e", "size": 2.5},
    ]
    locations = [
        {"name": "a", "location": "local"},
        {"name": "a", "location": "cloud"},   # the later record gives the location
        {"name": "b"},                        # no location key: null
        {"name": "c", "location": None},
    ]
    unlisted = {"name_vod": "gone"}           # dropped, even without an id
    priority = [
        {"id": 3, "name_vod": "c"},
        {"id": 1, "name_vod": "b", "size": 99, "location": "x"},   # overwritten
        unlisted,
        {"id": 2, "name_vod": "a"},
        {"id": 1, "name_vod": "b"},           # same id and name: kept, after its twin
        {"id": 0.5, "name_vod": "e"},
        {"id": 4, "name_vod": "d"},
    ]
    ranked = run(client, node_modules, priority, catalogue, locations)

    assert ranked == [
        PriorityVod(id=0.5, name_vod="e", size=2.5, location=None),
        PriorityVod(id=1, name_vod="b", size=21, location=None),
        PriorityVod(id=1, name_vod="b", size=21, location=None),
        PriorityVod(id=2, name_vod="a", size=10, location="cloud"),
        PriorityVod(id=3, name_vod="c", size=0, location=None),
        PriorityVod(id=4, name_vod="d", size=None, location=None),
    ]
    assert type(ranked[4].size) is int
    assert [name for name, _, _ in client.calls] == ["all", "locations", "priority_vods"]
    # The client's own records are written in place; dropped ones are left alone.
    assert priority[1] == {"id": 1, "name_vod": "b", "size": 21, "location": None}
    assert unlisted == {"name_vod": "gone"}


def test_stable_sort_keeps_client_order_among_equal_ids(client, node_modules):
    catalogue = [{"name": name, "size": 1} for name in "pqrst"]
    priority = [{"id": rank, "name_vod": name} for rank, name in [(2, "p"), (1, "q"), (2, "r"), (1, "s"), (2, "t")]]
    ranked = run(client, node_modules, priority, catalogue, [])
    assert [vod.name_vod for vod in ranked] == ["q", "s", "p", "r", "t"]


def test_empty_priority_list_gives_an_empty_list(client, node_modules):
    assert run(client, node_modules, [], [{"name": "a"}], []) == []


@pytest.mark.parametrize("priority, catalogue, locations, failure, words", [
    ([{"id": 1, "name_vod": "a"}], [{"size": 1}], [], KeyError, "'name'"),
    ([{"id": 1, "name_vod": "a"}], [{"name": "a"}], [{"location": "cloud"}], KeyError, "'name'"),
    ([{"id": 1}], [{"name": "a"}], [], KeyError, "'name_vod'"),
    ([{"name_vod": "a"}], [{"name": "a"}], [], KeyError, "'id'"),
    # Every id is read before any comparison: the missing one wins over the text.
    ([{"id": 1, "name_vod": "a"}, {"id": "2", "name_vod": "a"}, {"name_vod": "a"}], [{"name": "a"}], [],
     KeyError, "'id'"),
    ([{"id": 1, "name_vod": "a"}, {"id": None, "name_vod": "a"}], [{"name": "a"}], [], TypeError, "<"),
    ([{"id": 1, "name_vod": "a"}, {"id": "2", "name_vod": "a"}], [{"name": "a"}], [], TypeError, "<"),
    ([{"id": 1, "name_vod": "a", "rank": 7}], [{"name": "a"}], [], TypeError, "'rank'"),
], ids=["catalogue without name", "location without name", "priority without name_vod", "listed without id",
        "ids read before comparing", "null id", "text id", "unknown key"])
def test_malformed_records_fail_the_whole_query(client, node_modules, priority, catalogue, locations, failure,
                                                words):
    with pytest.raises(failure) as raised:
        run(client, node_modules, priority, catalogue, locations)
    assert words in str(raised.value)


def test_keys_written_before_a_failure_stay_written(client, node_modules):
    bad = {"id": 1, "name_vod": "a", "rank": 7}
    with pytest.raises(TypeError):
        run(client, node_modules, [bad], [{"name": "a", "size": 3}], [{"name": "a", "location": "cloud"}])
    assert bad == {"id": 1, "name_vod": "a", "rank": 7, "size": 3, "location": "cloud"}


@pytest.mark.parametrize("record, fields", [
    (PriorityVod, ("id", "name_vod", "size", "location")),
    (LocalVod, ("name", "size", "location")),
])
def test_plain_records(record, fields):
    values = [object() for _ in fields]
    by_position = record(*values)
    by_keyword = record(**dict(zip(fields, values)))
    assert by_position == by_keyword
    assert [getattr(by_position, field) for field in fields] == values   # stored unconverted
    assert by_position != record(*values[:-1], "other")
    assert repr(record(*range(len(fields)))) == (
        record.__name__ + "(" + ", ".join(f"{field}={i}" for i, field in enumerate(fields)) + ")")
    with pytest.raises(TypeError, match="'" + fields[-1] + "'"):
        record(*values[:-1])
    with pytest.raises(TypeError, match="'extra'"):
        record(*values, extra=1)


def test_query_takes_its_client_by_position_or_keyword(client):
    assert RankedTitlesQuery(client) == RankedTitlesQuery(vod_client=client)
    assert RankedTitlesQuery(client).vod_client is client
    with pytest.raises(TypeError):
        RankedTitlesQuery()


class Tagged(RankedTitlesQuery):
    def to_priority_vod(self, vod):
        return ("tagged", vod["name_vod"])


def test_a_replaced_to_priority_vod_makes_every_record(client, node_modules):
    catalogue = [{"name": "a", "size": 1}, {"name": "b", "size": 2}]
    priority = [{"id": 2, "name_vod": "a"}, {"id": 1, "name_vod": "b"}]
    node_modules.Client.answers = {"priority_vods": priority, "all": catalogue, "locations": []}
    assert Tagged(client).execute() == [("tagged", "b"), ("tagged", "a")]

    query = RankedTitlesQuery(client)
    seen = []
    query.to_priority_vod = lambda vod: seen.append(dict(vod)) or len(seen)
    assert query.execute() == [1, 2]
    assert seen == [{"id": 1, "name_vod": "b", "size": 2, "location": None},
                    {"id": 2, "name_vod": "a", "size": 1, "location": None}]


@pytest.mark.parametrize("ids, order", [
    ([2 ** 70, -2 ** 70, 0], [1, 2, 0]),          # beyond 64 bits
    ([True, 0, False], [1, 2, 0]),                # bools compare as 0 and 1, stably
    ([-(2 ** 63), 2 ** 63 - 1, -1], [0, 2, 1]),   # the ends of 64 bits
    ([3, 1.5, 1], [2, 1, 0]),
])
def test_ids_sort_as_the_host_sorts_them(client, node_modules, ids, order):
    names = [f"t{i}" for i in range(len(ids))]
    catalogue = [{"name": name} for name in names]
    priority = [{"id": rank, "name_vod": name} for rank, name in zip(ids, names)]
    ranked = run(client, node_modules, priority, catalogue, [])
    assert [vod.name_vod for vod in ranked] == [names[i] for i in order]
    assert [type(vod.id) for vod in ranked] == [type(ids[i]) for i in order]


def test_records_of_a_pass_are_the_records_of_their_class(client, node_modules):
    catalogue = [{"name": "a", "size": 2.5}, {"name": "b", "size": [1]}]
    priority = [{"id": 1, "name_vod": "a"}, {"id": 2, "name_vod": "b"}]
    plain, holding = run(client, node_modules, priority, catalogue, [{"name": "a", "location": "cloud"}])
    assert type(plain) is PriorityVod and type(holding) is PriorityVod
    assert plain == PriorityVod(1, "a", 2.5, "cloud") and repr(plain) == "PriorityVod(id=1, name_vod='a', size=2.5, location='cloud')"
    assert vars(plain) == {"id": 1, "name_vod": "a", "size": 2.5, "location": "cloud"}
    assert holding.size == [1]


def one_record(source, client, node_modules):
    node_modules.Client.answers = {"priority_vods": [{"id": 1, "name_vod": "a"}], "all": [{"name": "a", "size": 2.5}],
                                   "locations": [{"name": "a", "location": "cloud"}],
                                   "local_vods": [{"name": "a", "size": 1}]}
    if source == "ranked pass":
        return RankedTitlesQuery(client).execute()[0]
    if source == "node pass":
        return NodeTitlesQuery(client).execute()[0]
    return LocalVod("a", 1, None)


WRITES = {
    "through vars": lambda record: vars(record).__setitem__("x", [record]),
    "through __dict__.update": lambda record: record.__dict__.update(x={"self": record}),
    "through object.__setattr__": lambda record: object.__setattr__(record, "x", [record]),
    "into a field": lambda record: setattr(record, "size", [record]),
}


@pytest.mark.parametrize("write", list(WRITES.values()), ids=list(WRITES))
@pytest.mark.parametrize("source", ["ranked pass", "node pass", "constructor"])
def test_a_cycle_written_into_a_record_is_collected(client, node_modules, source, write):
    import gc
    import weakref

    record = one_record(source, client, node_modules)
    write(record)
    gone = weakref.ref(record)
    del record
    gc.collect()
    assert gone() is None
