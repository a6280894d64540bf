// Libraries opened at first use: what is found in them, and the texts of what is not.
#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tarnel::platform {
namespace {

TEST(SharedLibrary, ALibraryThatIsNotInstalledIsNamedInTheFailure) {
  auto library = SharedLibrary::open("libtarnel-test-not-installed.so.0");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().rfind("cannot load libtarnel-test-not-installed.so.0: ", 0), 0u)
      << library.error();
}

TEST(SharedLibrary, FindsTheFunctionsItHasAndListsTheOnesItLacks) {
  auto library = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(library) << library.error();
  std::string missing;
  decltype(&::getpid) found = nullptr;
  library->resolve(found, "getpid", missing);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found(), ::getpid());
  EXPECT_EQ(missing, "");

  decltype(&::getpid) absent = &::getpid;
  library->resolve(absent, "tarnel_test_no_such_function", missing);
  EXPECT_EQ(absent, nullptr);
  library->resolve(absent, "tarnel_test_nor_this_one", missing);
  EXPECT_EQ(missing, "tarnel_test_no_such_function, tarnel_test_nor_this_one");
  EXPECT_EQ(missing_functions(*library, missing),
            "libc.so.6 lacks tarnel_test_no_such_function, tarnel_test_nor_this_one");
}

// A library opened again is the same library: its functions are the ones found before.
TEST(SharedLibrary, OpeningTwiceFindsTheSameFunctions) {
  auto first = SharedLibrary::open("libc.so.6");
  auto second = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(first && second);
  std::string missing;
  decltype(&::getpid) a = nullptr;
  decltype(&::getpid) b = nullptr;
  first->resolve(a, "getpid", missing);
  second->resolve(b, "getpid", missing);
  EXPECT_EQ(a, b);
  EXPECT_EQ(missing, "");
}

}  // namespace
}  // namespace tarnel::platform
