#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fwset/FwAtom.h"
#include "fwset/FwScope.h"
#include "fwset/fwlist.h"
#include "fwset/fwset.h"

namespace {

// Counts how often a watcher ran.
struct Counter {
    int calls = 0;
    static void hit(void *arg) { ++static_cast<Counter *>(arg)->calls; }
};

fwset *leaf(const char *name) { return new fwset(FwAtom(name)); }

// Owns a root set for the duration of a test.
struct Root {
    fwset *s;
    explicit Root(fwset *set) : s(set) { fwset_save(s); }
    ~Root() { fwset_destroy(s); }
    fwset *operator->() const { return s; }
};

} // namespace

TEST(FwAtom, InterningAndTheTwoStaticAtoms)
{
    int before = FwAtom::GetTotal();
    {
        FwAtom a("atom-test-x"), b(std::string("atom-test-x").c_str());
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.id(), b.id());
        EXPECT_EQ(FwAtom::GetTotal(), before + 1);
        {
            FwAtom c = a;
            EXPECT_EQ(a.refcount(), 3u);
        }
        b = FwAtom("atom-test-y");
        EXPECT_STREQ(a.str(), "atom-test-x");   // still valid after b let go
        EXPECT_EQ(FwAtom::GetTotal(), before + 2);
        EXPECT_NE(a, b);
    }
    EXPECT_EQ(FwAtom::GetTotal(), before);
    EXPECT_EQ(FwAtom_GetTotal(), before);

    FwAtom null(nullptr), empty("");
    EXPECT_NE(null, empty);
    EXPECT_TRUE(null.isnull());
    EXPECT_FALSE(empty.isnull());
    EXPECT_TRUE(empty.isempty());
    EXPECT_EQ(null, FwAtom::Null());
    EXPECT_EQ(empty, FwAtom::Empty());
    EXPECT_STREQ(null.str(), "");
    for (int i = 0; i < 3; ++i) {
        FwAtom n2(nullptr), e2("");   // never counted, never freed
        (void)n2;
        (void)e2;
    }
    EXPECT_EQ(FwAtom::GetTotal(), before);
    EXPECT_TRUE(FwAtom("_mark").internal());
    EXPECT_EQ(FwAtom("abc\0def", 7), FwAtom("abc"));
}

TEST(FwList, InsertFindRemoveAndIterate)
{
    static std::vector<int> destroyed;
    destroyed.clear();
    fwlist l([](void *d) { destroyed.push_back(static_cast<int>(reinterpret_cast<intptr_t>(d))); });
    auto p = [](int i) { return reinterpret_cast<void *>(static_cast<intptr_t>(i)); };
    l.append(p(2));
    EXPECT_EQ(l.insert(p(1), 0), 0);
    EXPECT_EQ(l.insert(p(3), 2), 0);
    EXPECT_EQ(l.insert(p(9), 4), -1);
    ASSERT_EQ(l.count(), 3);
    EXPECT_EQ(l.find(0), p(1));
    EXPECT_EQ(l.find(2), p(3));
    EXPECT_EQ(l.find(3), nullptr);
    auto is_odd = [](void *d, void *) { return static_cast<int>(reinterpret_cast<intptr_t>(d) & 1); };
    EXPECT_EQ(l.find(nullptr, is_odd), p(1));
    EXPECT_TRUE(l.memb(p(2), nullptr));
    EXPECT_EQ(l.remove(p(2), nullptr), 0);
    EXPECT_EQ(destroyed, std::vector<int>{2});

    fwlist_iterator it(l);
    EXPECT_EQ(it.next(), p(1));
    EXPECT_EQ(it.delcur(), 0);
    EXPECT_EQ(it.next(), p(3));
    EXPECT_EQ(it.next(), nullptr);
    l.clear();
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(l.remove(0), -1);
}

TEST(FwSet, AttributesInOrderWithDuplicates)
{
    Root r(new fwset(FwAtom("rulebase")));
    fwset *a = leaf("a"), *b = leaf("b"), *c = leaf("c");
    EXPECT_EQ(r->append("rule", a), 0);
    EXPECT_EQ(r->append("rule", b), 0);
    EXPECT_EQ(r->append("", c), 0);
    EXPECT_EQ(r->append("x", nullptr), -1);
    EXPECT_EQ(r->set("x", nullptr), -1);
    ASSERT_EQ(r->getnattr(), 3);
    EXPECT_EQ(r->get("rule"), a);
    EXPECT_EQ(r->get(1), b);
    EXPECT_EQ(r->get(3), nullptr);
    EXPECT_EQ(r->getattrname(2), FwAtom::Empty());
    EXPECT_TRUE(r->getattrname(3).isnull());

    // set() on a duplicated name changes only the first slot.
    fwset *d = leaf("d");
    EXPECT_EQ(r->set("rule", d), 1);
    EXPECT_EQ(r->get(0), d);
    EXPECT_EQ(r->get(1), b);
    // set() of a new name appends.
    EXPECT_EQ(r->set("type", leaf("gateway")), 1);
    EXPECT_EQ(r->getnattr(), 4);

    EXPECT_EQ(r->rename("rule", "old"), 1);
    EXPECT_EQ(r->rename("nosuch", "x"), 0);
    EXPECT_EQ(r->getattrname(0), FwAtom("old"));
    EXPECT_EQ(r->remove("nosuch"), -1);
    EXPECT_EQ(r->remove("old"), 0);
    EXPECT_EQ(r->get("rule"), b);
    EXPECT_EQ(r->remove(7), -1);
    EXPECT_EQ(r->remove(0), 0);
    EXPECT_EQ(r->getnattr(), 2);

    fwset empty;
    EXPECT_EQ(empty.remove(0), -1);
    EXPECT_EQ(empty.remove("x"), -1);
    EXPECT_EQ(empty.getname(), FwAtom::Empty());
}

TEST(FwSet, SharedValueLivesUntilLastHolderLetsGo)
{
    Root r(new fwset());
    fwset *shared = leaf("shared");
    r->append("one", shared);
    r->append("two", shared);
    EXPECT_EQ(shared->references(), 2);
    r->remove("one");
    EXPECT_EQ(shared->references(), 1);
    EXPECT_STREQ(r->get("two")->getname().str(), "shared");   // ASan: no use after free
    // Setting the value it already holds changes nothing.
    r->set("two", shared);
    EXPECT_EQ(shared->references(), 1);
}

// The old value is the only holder of the new one: the new value must be
// held before the old one is released.
TEST(FwSet, ReplacingAValueByItsOwnChild)
{
    Root r(new fwset(FwAtom("r")));
    fwset *parent = leaf("parent");
    fwset *child = leaf("child");
    parent->append("kid", child);
    r->append("v", parent);
    EXPECT_EQ(child->references(), 1);
    r->set("v", child);   // parent goes, child stays
    ASSERT_EQ(r->get("v"), child);
    EXPECT_EQ(child->references(), 1);
    EXPECT_STREQ(r->get("v")->getname().str(), "child");

    // The same through setobj.
    fwset *outer = leaf("obj");
    fwset *inner = leaf("obj");
    outer->append("in", inner);
    r->append("list", outer);
    EXPECT_EQ(r->setobj(inner, "list"), 1);
    EXPECT_EQ(r->get("list"), inner);
    EXPECT_EQ(inner->references(), 1);
    EXPECT_EQ(r->setobj(leaf("other"), "list"), 0);
    EXPECT_EQ(r->getnattr(), 3);
}

// The name handed to set() or remove() may be the handle inside the very
// slot or value that the call releases (ASan reports any read of it after
// that).
TEST(FwSet, NameOwnedByTheReleasedSlotOrValue)
{
    Root r(new fwset(FwAtom("r")));
    Counter seen;
    r->attach(new fwcallback(Counter::hit, &seen));
    r->append("a", leaf("v"));
    EXPECT_EQ(r->remove(r->getattrname(0)), 0);   // the slot's own name
    EXPECT_EQ(r->getnattr(), 0);
    r->append("b", leaf("b"));
    EXPECT_EQ(r->remove(r->get(0)->getname()), 0);   // the released value's name
    r->append("c", leaf("c"));
    EXPECT_EQ(r->set(r->get(0)->getname(), leaf("new")), 1);   // the replaced value's name
    EXPECT_STREQ(r->get(0)->getname().str(), "new");
    EXPECT_EQ(seen.calls, 6);

    // Internal names still do not activate.
    r->append("_m", leaf("_m"));
    EXPECT_EQ(r->set(r->get(1)->getname(), leaf("m")), 1);
    EXPECT_EQ(r->remove(r->getattrname(1)), 0);
    EXPECT_EQ(seen.calls, 6);
}

TEST(FwSet, WatcherAtRootSeesDeepChangesButNotInternalOnes)
{
    Root root(new fwset(FwAtom("root")));
    fwset *l1 = leaf("l1"), *l2 = leaf("l2"), *l3 = leaf("l3");
    root->append("a", l1);
    l1->append("b", l2);
    l2->append("c", l3);
    Counter cnt;
    int id = root->attach(new fwcallback(Counter::hit, &cnt));
    EXPECT_GT(id, 0);
    EXPECT_TRUE(l3->notifying());
    EXPECT_EQ(root->getnclient(), 1);

    l3->append("d", leaf("x"));   // three levels below the root
    EXPECT_EQ(cnt.calls, 1);
    l3->set("_mark", leaf("m"));  // internal: not reported
    l3->remove("_mark");
    EXPECT_EQ(cnt.calls, 1);
    l3->set("d", l3->get("d"));   // same value: still reported
    EXPECT_EQ(cnt.calls, 2);
    l2->remove(0);                // index removal always reports
    EXPECT_EQ(cnt.calls, 3);
    // A value appended under a notifying set is watched too.
    fwset *late = leaf("late");
    l1->append("e", late);
    EXPECT_EQ(cnt.calls, 4);
    late->append("f", leaf("y"));
    EXPECT_EQ(cnt.calls, 5);

    EXPECT_EQ(root->detach(id), 0);
    EXPECT_EQ(root->detach(id), -1);
    late->append("g", leaf("z"));
    EXPECT_EQ(cnt.calls, 5);
}

TEST(FwSet, ReplacedValueNoLongerReportsToItsOldParent)
{
    Root root(new fwset(FwAtom("root")));
    Counter cnt;
    root->attach(new fwcallback(Counter::hit, &cnt));
    Root keep(leaf("kept"));
    root->set("v", keep.s);
    EXPECT_EQ(keep->getnclient(), 1);
    root->set("v", leaf("other"));
    EXPECT_EQ(keep->getnclient(), 0);
    cnt.calls = 0;
    keep->append("x", leaf("x"));
    EXPECT_EQ(cnt.calls, 0);
}

// A watched set that goes away must take its notifiers off values that
// live on; otherwise a later change of the value calls into freed memory.
TEST(FwSet, DestroyedWatchedSetDetachesFromSurvivingValues)
{
    Root shared(leaf("shared"));
    auto *owner = new fwset(FwAtom("owner"));
    fwset_save(owner);
    owner->append("v", shared.s);
    owner->append("w", shared.s);
    Counter cnt;
    owner->attach(new fwcallback(Counter::hit, &cnt));
    EXPECT_EQ(shared->getnclient(), 2);
    fwset_destroy(owner);
    EXPECT_EQ(shared->getnclient(), 0);
    shared->append("x", leaf("x"));   // ASan: no call into the freed owner
    EXPECT_EQ(cnt.calls, 0);
    EXPECT_EQ(shared->references(), 1);
}

// Watchers that release the set that reports to them, or detach
// themselves, while they run.
TEST(FwSet, WatcherMayReleaseOrDetachWhileRunning)
{
    struct Ctx {
        fwset *root;
        fwset *victim;
        int runs = 0;
    };
    Root root(new fwset(FwAtom("root")));
    auto *victim = leaf("victim");
    root->append("v", victim);
    Ctx ctx{root.s, victim};
    root->attach(new fwcallback(
        [](void *arg) {
            auto *c = static_cast<Ctx *>(arg);
            if (c->runs++ == 0)
                c->root->remove("v");   // frees victim, whose activate() is running
        },
        &ctx));
    victim->append("x", leaf("x"));
    EXPECT_EQ(ctx.runs, 1);
    EXPECT_EQ(root->getnattr(), 0);

    struct Self {
        fwset *set;
        int id = 0;
        int runs = 0;
    };
    Root s(leaf("s"));
    Self self{s.s};
    self.id = s->attach(new fwcallback(
        [](void *arg) {
            auto *me = static_cast<Self *>(arg);
            ++me->runs;
            me->set->detach(me->id);
        },
        &self));
    s->append("a", leaf("a"));
    s->append("b", leaf("b"));
    EXPECT_EQ(self.runs, 1);
    EXPECT_EQ(s->getnclient(), 0);
}

TEST(FwSet, BusyCallbackStopsACycle)
{
    Root a(leaf("a"));
    fwset *b = leaf("b");
    a->append("b", b);
    b->append("a", a.s);   // a cycle: a -> b -> a
    Counter cnt;
    a->attach(new fwcallback(Counter::hit, &cnt));
    b->append("x", leaf("x"));
    EXPECT_EQ(cnt.calls, 1);
    b->remove("a");        // break the cycle so that both can be freed
}

TEST(FwSet, ConstructedFromSlots)
{
    fwset *v = leaf("v");
    Root other(new fwset(FwAtom("other")));
    // A slot made for another parent comes without that parent's notifier.
    auto **slots = new fwattribute *[2] { new fwattribute("a", v, other.s), new fwattribute("b", leaf("w")) };
    EXPECT_EQ(v->getnclient(), 1);
    Root s(new fwset(FwAtom("s"), slots, 2, 1));
    delete[] slots;
    EXPECT_EQ(s->getnattr(), 2);
    EXPECT_TRUE(s->notifying());
    EXPECT_EQ(v->getnclient(), 1);   // the new parent's notifier only
    Counter cnt;
    s->attach(new fwcallback(Counter::hit, &cnt));
    v->append("x", leaf("x"));
    EXPECT_EQ(cnt.calls, 1);
}

TEST(FwSet, IteratorFilters)
{
    Root r(new fwset());
    fwset *o1 = leaf("o1"), *o2 = leaf("o2"), *o3 = leaf("o3");
    o2->append("type", leaf("gateway"));
    o3->append("type", leaf("host"));
    r->append("obj", o1);
    r->append("x", leaf("x"));
    r->append("obj", o2);
    r->append("obj", o3);

    std::vector<fwset *> seen;
    fwset_iterator it(*r.s, "obj");
    while (fwset *v = it.next())
        seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<fwset *>{o1, o2, o3}));

    fwset_iterator typed(*r.s, FwAtom::Null(), "type");
    EXPECT_EQ(typed.next(), o2);
    EXPECT_STREQ(typed.name(), "obj");
    EXPECT_EQ(typed.cur(), o2);
    EXPECT_EQ(typed.delcur(), o3);
    EXPECT_EQ(typed.next(), nullptr);
    EXPECT_EQ(typed.cur(), nullptr);
    EXPECT_EQ(typed.name(), nullptr);
    EXPECT_EQ(r->getnattr(), 3);

    fwset_iterator none;
    EXPECT_EQ(none.next(), nullptr);
}

TEST(FwSet, CopyDepths)
{
    Root r(new fwset(FwAtom("r")));
    fwset *a = leaf("a");
    fwset *aa = leaf("aa");
    a->append("inner", aa);
    r->append("a", a);
    r->append("_m", leaf("m"));

    Root c0(fwsetcopy(*r.s, 0));
    EXPECT_EQ(c0->getname(), FwAtom("r"));
    EXPECT_EQ(c0->get("a"), a);
    EXPECT_EQ(c0->getattrname(1), FwAtom("_m"));

    Root c1(fwsetcopy(*r.s, 1, "copy"));
    EXPECT_EQ(c1->getname(), FwAtom("copy"));
    EXPECT_NE(c1->get("a"), a);
    EXPECT_EQ(c1->get("a")->get("inner"), aa);

    Root call(fwsetcopy(*r.s, -1));
    EXPECT_NE(call->get("a")->get("inner"), aa);
    EXPECT_TRUE(fwset_equal(call.s, r.s));
    call->get("a")->get("inner")->setname("changed");
    EXPECT_FALSE(fwset_equal(call.s, r.s));
    EXPECT_EQ(aa->getname(), FwAtom("aa"));

    Root plain(fwsetcopy(*r.s, -1));
    plain->remove("_m");
    EXPECT_FALSE(fwset_equal(plain.s, r.s));
    EXPECT_TRUE(fwset_equal(plain.s, r.s, true));
}

TEST(FwScope, VisibilityAndLimits)
{
    fwset ns;
    fwset a, b, c;
    FwScope sc(&ns);
    FwAtom x("x"), y("y");
    EXPECT_EQ(sc.Add(y, &a), 0);   // namespace level: visible throughout
    EXPECT_EQ(sc.Push(&b), 1);
    EXPECT_EQ(sc.GetTop(), &b);
    EXPECT_EQ(sc.Add(x, &c), 1);
    EXPECT_EQ(sc.Get(x), &c);
    EXPECT_EQ(sc.Push(&c), 2);
    EXPECT_EQ(sc.Get(x), &c);      // visible below the set that holds it
    EXPECT_EQ(sc.Add(y, &b), 2);   // newest wins
    EXPECT_EQ(sc.Get(y), &b);
    EXPECT_EQ(sc.Pop(), 1);
    EXPECT_EQ(sc.Get(y), &a);
    EXPECT_EQ(sc.Pop(), 0);
    EXPECT_EQ(sc.Get(x), nullptr);
    EXPECT_EQ(sc.Push(&b), 1);     // same level again: a new generation
    EXPECT_EQ(sc.Get(x), nullptr);
    EXPECT_EQ(sc.Pop(), 0);
    EXPECT_EQ(sc.Pop(), -1);
    EXPECT_EQ(sc.GetTop(), &ns);

    for (int i = 1; i < MAXLEVELS; ++i)
        ASSERT_EQ(sc.Push(&a), i);
    EXPECT_EQ(sc.Push(&b), -1);    // the 64th push
    EXPECT_EQ(sc.GetLevel(), MAXLEVELS - 1);
    EXPECT_EQ(sc.GetTop(), &a);
}

// The scope against a plain list of every definition ever made, under a
// long random run of pushes, pops, definitions and lookups.
TEST(FwScope, AgreesWithAPlainModel)
{
    struct Def {
        int level;
        unsigned stamp;
        FwAtom name;
        fwset *set;
    };
    std::vector<fwset *> sets;
    for (int i = 0; i < 8; ++i)
        sets.push_back(new fwset());
    std::vector<FwAtom> names;
    for (int i = 0; i < 300; ++i)
        names.emplace_back(("n" + std::to_string(i)).c_str());

    FwScope sc(sets[0]);
    std::vector<Def> defs;
    unsigned stamps[MAXLEVELS] = {};
    int level = 0;
    uint32_t rnd = 12345;
    auto next = [&] { return rnd = rnd * 1103515245u + 12345u, (rnd >> 8) % 1000; };
    for (int step = 0; step < 60000; ++step) {
        unsigned op = next();
        if (op < 150) {
            int r = sc.Push(sets[next() % 8]);
            if (level + 1 < MAXLEVELS) {
                ASSERT_EQ(r, ++level);
                ++stamps[level];
            } else {
                ASSERT_EQ(r, -1);
            }
        } else if (op < 300) {
            int r = sc.Pop();
            ASSERT_EQ(r, level > 0 ? level - 1 : -1);
            if (level > 0) {
                // Definitions of the closed level can never be seen again.
                std::erase_if(defs, [&](const Def &d) { return d.level == level; });
                --level;
            }
        } else if (op < 600) {
            const FwAtom &n = names[next() % names.size()];
            fwset *s = sets[next() % 8];
            ASSERT_EQ(sc.Add(n, s), level);
            defs.push_back(Def{level, stamps[level], n, s});
        } else {
            const FwAtom &n = names[next() % names.size()];
            fwset *expect = nullptr;
            for (auto it = defs.rbegin(); it != defs.rend(); ++it)
                if (it->name == n && it->level <= level && it->stamp == stamps[it->level]) {
                    expect = it->set;
                    break;
                }
            ASSERT_EQ(sc.Get(n), expect) << "step " << step;
        }
    }
    for (fwset *s : sets)
        delete s;
}

// Many atoms made and released in a scattered order: the table keeps
// finding every atom still held, and forgets the others.
TEST(FwAtom, TableSurvivesChurn)
{
    int before = FwAtom::GetTotal();
    std::vector<FwAtom> held;
    for (int i = 0; i < 50000; ++i)
        held.emplace_back(("churn" + std::to_string(i)).c_str());
    EXPECT_EQ(FwAtom::GetTotal(), before + 50000);
    uint32_t rnd = 7;
    for (int i = 0; i < 50000; ++i) {
        rnd = rnd * 1103515245u + 12345u;
        if ((rnd >> 16) % 3 == 0)
            held[static_cast<size_t>(i)] = FwAtom();
    }
    int alive = 0;
    for (int i = 0; i < 50000; ++i) {
        FwAtom again(("churn" + std::to_string(i)).c_str());
        if (held[static_cast<size_t>(i)].isnull()) {
            EXPECT_EQ(again.refcount(), 1u);
        } else {
            ++alive;
            EXPECT_EQ(again, held[static_cast<size_t>(i)]);
            EXPECT_EQ(again.refcount(), 2u);
        }
    }
    EXPECT_EQ(FwAtom::GetTotal(), before + alive);
    held.clear();
    EXPECT_EQ(FwAtom::GetTotal(), before);
}
