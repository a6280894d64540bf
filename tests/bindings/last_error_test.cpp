/*
 * Tests the per-thread error text through which failed calls explain themselves, and the result
 * converters that set or clear it. Errors of several types are stored as display text; reading
 * that text leaves it in place, whereas fetching the structured details consumes it. Converters
 * clear the text on success and store it on failure, so after one of them the text always belongs
 * to that call.
 */
#include "bindings/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "bindings/error_details.h"
#include "bindings/results.h"
#include "tarnel/tarnel.h"

namespace tarnel::bindings {
namespace {

// The error outlives a single test on the same thread, so each test clears it for the next one.
class LastError : public ::testing::Test {
 protected:
  void TearDown() override { clear_error(); }
};

TEST_F(LastError, EachSourceStoresItsDisplayText) {
  set_error("tarnel handle is null");
  EXPECT_STREQ(buffer_last_error(), "tarnel handle is null");
  set_error(std::string("invalid path"));
  EXPECT_STREQ(buffer_last_error(), "invalid path");
  set_error(Error::invalid_path("/a/../b"));
  EXPECT_STREQ(buffer_last_error(), "invalid tarnel path: /a/../b");
  set_error(page_api::Error::InvalidUtf8);
  EXPECT_EQ(std::string(buffer_last_error()), page_api::message(page_api::Error::InvalidUtf8));
  // A system error gets its number appended to the library's message; ENOENT is 2.
  set_error(std::error_code(ENOENT, std::generic_category()));
  EXPECT_STREQ(buffer_last_error(), "No such file or directory (os error 2)");
  clear_error();
  EXPECT_STREQ(buffer_last_error(), "");
}

TEST_F(LastError, NulBytesAreEscaped) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end at the first. The text is read
  // back as a C string, so a raw NUL would cut it to "bad". Each becomes a backslash and a 0,
  // giving 3 + 2 + 4 + 2 = 11 characters.
  set_error("bad\0name\0"s);
  EXPECT_STREQ(buffer_last_error(), "bad\\0name\\0");
  EXPECT_EQ(std::string(buffer_last_error()).size(), 11u);
}

TEST_F(LastError, FrameCallsLeaveAPendingErrorAlone) {
  set_error("earlier failure");
  EXPECT_EQ(api_abi_version(), 1u);
  // Null with a length and a real pointer with length 0 must both be harmless. The byte below is
  // on the stack, so trying to release it would be an error.
  buffer_free(nullptr, 5);
  uint8_t byte = 7;
  buffer_free(&byte, 0);
  EXPECT_STREQ(buffer_last_error(), "earlier failure");
  EXPECT_STREQ(buffer_last_error(), "earlier failure");  // reading does not consume it
}

TEST_F(LastError, IsPerThread) {
  set_error("main thread failure");
  std::string seen_first, seen_second, seen_before;
  // The texts are copied into strings inside the threads and compared after the joins, so nothing
  // depends on the storage of a finished thread.
  std::thread first([&] {
    seen_before = buffer_last_error();
    set_error("first thread failure");
    seen_first = buffer_last_error();
  });
  std::thread second([&] {
    set_error(Error::invalid_input("second"));
    seen_second = buffer_last_error();
  });
  first.join();
  second.join();
  EXPECT_EQ(seen_before, "");
  EXPECT_EQ(seen_first, "first thread failure");
  EXPECT_EQ(seen_second, "invalid input: second");
  EXPECT_STREQ(buffer_last_error(), "main thread failure");
}

TEST_F(LastError, DetailsConsumeTheError) {
  set_error(Error::unsupported_format_version(model::ArtifactKind::Tarnel, 2, 1));
  // Unlike reading the text, this call clears the error, so the details can be fetched once and
  // the text has to be read before them.
  TarnelBuffer b = buffer_last_error_details();
  ASSERT_NE(b.ptr, nullptr);
  ASSERT_GE(b.len, 12u);
  EXPECT_STREQ(buffer_last_error(), "");
  bindings_proto::ErrorDetails details;
  // The message starts after the twelve-byte envelope header.
  ASSERT_TRUE(details.ParseFromArray(b.ptr + 12, static_cast<int>(b.len - 12)));
  buffer_free(b.ptr, b.len);
  EXPECT_EQ(details.code(), "unsupported_format_version");
  EXPECT_EQ(details.artifact(), "archive");
  EXPECT_EQ(details.found(), 2u);
  EXPECT_EQ(details.supported(), 1u);
}

struct Value {
  int n;
};
// The shape handle_result fills: a struct whose member takes the successful result.
struct ValueHandle {
  Value value;
};

TEST_F(LastError, ResultConversions) {
  set_error("earlier failure");
  // Success hands the caller a handle to release with free_handle, which also accepts null, and
  // clears the earlier error.
  ValueHandle* handle = handle_result<ValueHandle>(Result<Value>(Value{5}));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->value.n, 5);
  EXPECT_STREQ(buffer_last_error(), "");
  free_handle(handle);
  free_handle<ValueHandle>(nullptr);

  EXPECT_EQ(handle_result<ValueHandle>(Result<Value>(std::unexpected(Error::invalid_key()))),
            nullptr);
  EXPECT_STREQ(buffer_last_error(), "open failed or payload authentication failed");
  // A default Status is a success, so it also clears the text left by the failed conversion above.
  EXPECT_TRUE(bool_result(Status()));
  EXPECT_STREQ(buffer_last_error(), "");
  EXPECT_FALSE(bool_result(std::unexpected(Error::truncated())));
  EXPECT_STREQ(buffer_last_error(), "truncated tarnel input");
}

}  // namespace
}  // namespace tarnel::bindings
