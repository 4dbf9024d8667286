// The whole read in parts: whichever thread hands rows on, the rows come in file order, each once,
// a stop asked by the taker ends the read there, and a failure inside the taker reaches the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access/live_reader.hpp"
#include "access/parallel_read.hpp"
#include "core/cores.hpp"
#include "core/file_descriptor.hpp"
#include "tests/support/live_data.hpp"

using namespace nh3;

namespace {

namespace fs = std::filesystem;

const std::string HEADER = "t_pc,ts_ms,freq_hz,r2_ohm,t_c,rh_pct,p_hpa,vbat,soc,deviceId,src\n";
constexpr int ROWS = 3000;

// Row i carries 1000 * i as device time and a PC time i seconds after midnight, so a row's place
// can be read from its content: row 2999 has 2999000 and 00:49:59.
std::string row(int i) {
    char line[160];
    std::snprintf(line, sizeof line, "2026-03-01T%02d:%02d:%02d,%d,%d.5,10000,21.0,45.0,1013.2,3.9,80,PARTS,tcp\n",
                  i / 3600 % 24, i / 60 % 60, i % 60, 1000 * i, 1000 + i);
    return line;
}

class PartsRead : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body is not run, but TearDown still is; it
        // then sets the part size to the value it already had.
        if (core::usable_cores() < 2) GTEST_SKIP() << "one processor: files are read serially";
        std::string text = HEADER;
        for (int i = 0; i < ROWS; ++i) text += row(i);
        testsupport::write_file(file(), text);
        access::set_parallel_part_bytes(4096);  // about 40 parts
    }
    void TearDown() override { access::set_parallel_part_bytes(parts_); }
    fs::path file() const { return data_.path() / "live_PARTS.csv"; }

    // Reads the file in parts; `take` gets each batch with the index of its call.
    access::FedFile read(const std::function<bool(access::LiveReader&, int)>& take) {
        core::FileDescriptor fd(::open(file().c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        access::LiveReader reader;
        reader.coded = true;
        int calls = 0;
        // The count and the vectors the tests fill are plain objects touched from whichever thread
        // hands rows on, so this relies on calls to the taker never overlapping.
        return access::feed_file_parallel(
            fd.get(), 0, reader, [&](access::LiveReader& r) { return take(r, calls++); }, 64);
    }

private:
    testsupport::OwnDataDir data_;
    // Read while the fixture is constructed, before SetUp lowers the part size, so TearDown puts
    // back the earlier value.
    std::size_t parts_ = access::parallel_part_bytes();
};

// The device times handed, in the order they came.
std::vector<std::int64_t> device_times(const access::LiveReader& r) {
    // Index 1 is ts_ms, the second name in HEADER; moving that column means changing this index.
    const access::ColumnBuilder& ts = r.columns[1];
    return {ts.ints.begin(), ts.ints.end()};
}

TEST_F(PartsRead, RowsComeInFileOrderEachOnceWhicheverThreadHandsThem) {
    std::vector<std::int64_t> seen;
    std::vector<std::thread::id> takers;
    const access::FedFile fed = read([&](access::LiveReader& r, int) {
        for (std::int64_t t : device_times(r)) seen.push_back(t);
        takers.push_back(std::this_thread::get_id());
        return true;
    });
    EXPECT_TRUE(fed.ok);
    EXPECT_FALSE(fed.stopped);
    EXPECT_EQ(fed.used, fs::file_size(file()));
    // The count must match before the loop below may index up to ROWS; together they rule out
    // lost, repeated and swapped rows.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(ROWS));
    for (int i = 0; i < ROWS; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1000 * i) << "row " << i;
    EXPECT_GT(takers.size(), 2u);
}

TEST_F(PartsRead, AStopAskedByTheTakerEndsTheReadThere) {
    std::vector<std::int64_t> seen;
    const access::FedFile fed = read([&](access::LiveReader& r, int call) {
        for (std::int64_t t : device_times(r)) seen.push_back(t);
        // Calls 0 to 4 go on and call 5 stops, after its rows are already stored, so seen ends
        // with the batch that asked for the stop.
        return call < 5;
    });
    EXPECT_TRUE(fed.stopped);
    EXPECT_FALSE(fed.ok);
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.size(), static_cast<std::size_t>(ROWS));
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<std::int64_t>(1000 * i));
}

TEST_F(PartsRead, AFailureInsideTheTakerReachesTheCaller) {
    for (int failing : {0, 3, 20}) {
        SCOPED_TRACE(failing);
        int calls = 0;
        EXPECT_THROW(read([&](access::LiveReader&, int call) {
                         // Counted before the throw so that the failing call is included: failing
                         // at index 3 must leave exactly 4 calls.
                         ++calls;
                         if (call == failing) throw std::runtime_error("taker failed");
                         return true;
                     }),
                     std::runtime_error);
        EXPECT_EQ(calls, failing + 1);  // nothing is handed after the failure
    }
}

}  // namespace
