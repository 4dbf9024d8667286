// The descriptor guard: exactly one close per descriptor, whoever ends up owning it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <stdexcept>
#include <utility>

#include "core/file_descriptor.hpp"

using nh3::core::FileDescriptor;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/null");
    return fd;
}

TEST(FileDescriptor, ClosesOnceWhateverTheWayItLeaves) {
    int fd = open_null();
    {
        FileDescriptor a(fd);
        FileDescriptor b(std::move(a));  // moved: the first owner holds nothing and closes nothing
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fd);
        FileDescriptor c;
        c = std::move(b);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));

    // Assigning over a guard closes what it held; released descriptors stay open.
    int first = open_null(), second = open_null();
    FileDescriptor g(first);
    g = FileDescriptor(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(g.release(), second);
    EXPECT_FALSE(g);
    EXPECT_TRUE(is_open(second));
    ::close(second);
}

}  // namespace
