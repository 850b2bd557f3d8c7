// The usable CPUs: the affinity set, capped by every cgroup v2 quota on
// the way from the process's cgroup to the root, on a hierarchy made up in
// a temporary folder.
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>

#include "platform/base/cpus.h"

namespace {

namespace fs = std::filesystem;

class CgroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("cpus-test-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "a" / "b");
    }
    void TearDown() override { fs::remove_all(root_); }
    void Quota(const std::string& dir, const std::string& text) {
        std::ofstream(root_ / dir / "cpu.max") << text << "\n";
    }
    int Cpus(int affinity, const std::string& cgroup = "/a/b") { return base::CpusWithin(affinity, root_, cgroup); }
    fs::path root_;
};

TEST_F(CgroupTree, QuotasCapTheAffinitySetRoundedUp) {
    struct Case {
        const char* leaf;    // cpu.max of /a/b, "" for none
        const char* parent;  // cpu.max of /a
        int affinity;
        int want;
    } cases[] = {
        {"", "", 8, 8},                             // no files: the affinity set
        {"max 100000", "max 100000", 8, 8},         // no limit
        {"200000 100000", "", 8, 2},                // two CPUs' worth
        {"150000 100000", "", 8, 2},                // one and a half round up
        {"50000 100000", "", 8, 1},                 // half a CPU still counts one
        {"400000 100000", "", 3, 3},                // a quota above the set does not add CPUs
        {"max 100000", "300000 100000", 8, 3},      // a parent's quota applies
        {"600000 100000", "200000 100000", 8, 2},   // the smallest on the way up
        {"garbage", "", 8, 8},                      // unreadable text: no limit
        {"200000 0", "", 8, 8},                     // no period: no limit
    };
    for (const auto& c : cases) {
        fs::remove(root_ / "a" / "b" / "cpu.max");
        fs::remove(root_ / "a" / "cpu.max");
        if (*c.leaf) Quota("a/b", c.leaf);
        if (*c.parent) Quota("a", c.parent);
        EXPECT_EQ(Cpus(c.affinity), c.want) << c.leaf << " / " << c.parent << " / " << c.affinity;
    }
}

TEST_F(CgroupTree, RootQuotaAndOddCgroupPaths) {
    Quota(".", "100000 100000");
    EXPECT_EQ(Cpus(8, "/"), 1);
    EXPECT_EQ(Cpus(8, "/a/b"), 1);      // the root's quota on the way up
    EXPECT_EQ(Cpus(8, ""), 8);          // no cgroup v2 line
    EXPECT_EQ(Cpus(8, "relative"), 8);  // not a path
    EXPECT_EQ(Cpus(0, ""), 1);          // never below one
}

TEST(UsableCpus, NeverMoreThanTheAffinitySet) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int n = base::UsableCpus();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, CPU_COUNT(&set));
}

}  // namespace
