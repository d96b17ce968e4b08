// Call status objects and the status header that carries them in a reply.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host/status_text.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/binder_ndk/src/parcel/parcel_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An expected wire image, built value by value.
class Image {
 public:
  // Appends the four bytes as they lie in memory, so an image has the byte order of the machine
  // that runs the test. Returning the image lets the words of a header be chained in wire order.
  Image& i32(int32_t value) {
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(&value);
    bytes_.insert(bytes_.end(), begin, begin + sizeof(value));
    return *this;
  }
  // The length counts bytes without the terminator; then come the text, a zero and padding to a
  // multiple of 4. "nope" takes 4 + 4 + 1 + 3 = 12 bytes and "" takes 4 + 1 + 3 = 8.
  Image& str(const std::string& text) {
    i32(static_cast<int32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    // Written for an empty text too. A null string has no such bytes: it is the length -1 alone,
    // which the cases write with i32(-1).
    bytes_.push_back(0);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    return *this;
  }
  const Bytes& get() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Callers read from the parcel at once, so they count on the position being 0 after the unmarshal.
ndk::ScopedAParcel parcelOf(const Bytes& bytes) {
  ndk::ScopedAParcel parcel(AParcel_create());
  EXPECT_EQ(AParcel_unmarshal(parcel.get(), bytes.data(), bytes.size()), STATUS_OK);
  return parcel;
}

// The text has to be given back through AStatus_deleteDescription, so it is copied first. A null
// text becomes "(null)", as a std::string must not be built from a null pointer.
std::string description(const AStatus* status) {
  const char* text = AStatus_getDescription(status);
  std::string copy = text == nullptr ? std::string("(null)") : std::string(text);
  AStatus_deleteDescription(text);
  return copy;
}

// What a status reports through its getters.
struct Reported {
  bool ok;
  binder_exception_t exception;
  // In the cases below this differs from 0 only together with EX_SERVICE_SPECIFIC.
  int32_t serviceSpecific;
  // In the cases below this differs from STATUS_OK only together with EX_TRANSACTION_FAILED; an
  // ordinary exception leaves it at STATUS_OK.
  binder_status_t status;
  // A status made with a null message is expected to report "" here, so this field cannot show
  // whether a message was given.
  std::string message;
};

// A failed ASSERT_NE leaves this helper but not the test that called it. The caller goes on to
// AStatus_delete, which accepts null.
void expectReports(const AStatus* status, const Reported& expected) {
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(AStatus_isOk(status), expected.ok);
  EXPECT_EQ(AStatus_getExceptionCode(status), expected.exception);
  EXPECT_EQ(AStatus_getServiceSpecificError(status), expected.serviceSpecific);
  EXPECT_EQ(AStatus_getStatus(status), expected.status);
  EXPECT_STREQ(AStatus_getMessage(status), expected.message.c_str());
}

// The cases show what each constructor fills in. STATUS_OK and EX_NONE both give a plain ok
// status, even when a message is passed, while codes without a name, such as 12345 and -77, are
// kept as given.
TEST(Status, ConstructorsAndGetters) {
  struct Case {
    const char* name;
    // Owned by the table: made when the vector is filled, deleted at the end of its turn in the
    // loop.
    AStatus* status;
    Reported expected;
  };
  const std::vector<Case> cases = {
      {"newOk", AStatus_newOk(), {true, EX_NONE, 0, STATUS_OK, ""}},
      {"fromStatus(OK)", AStatus_fromStatus(STATUS_OK), {true, EX_NONE, 0, STATUS_OK, ""}},
      {"fromStatus(DEAD_OBJECT)",
       AStatus_fromStatus(STATUS_DEAD_OBJECT),
       {false, EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT, ""}},
      {"fromStatus(UNKNOWN_ERROR)",
       AStatus_fromStatus(STATUS_UNKNOWN_ERROR),
       {false, EX_TRANSACTION_FAILED, 0, STATUS_UNKNOWN_ERROR, ""}},
      {"fromStatus(a value of no name)",
       AStatus_fromStatus(12345),
       {false, EX_TRANSACTION_FAILED, 0, 12345, ""}},
      {"fromExceptionCode(NONE)",
       AStatus_fromExceptionCode(EX_NONE),
       {true, EX_NONE, 0, STATUS_OK, ""}},
      {"fromExceptionCode(ILLEGAL_ARGUMENT)",
       AStatus_fromExceptionCode(EX_ILLEGAL_ARGUMENT),
       {false, EX_ILLEGAL_ARGUMENT, 0, STATUS_OK, ""}},
      {"fromExceptionCode(SERVICE_SPECIFIC) carries error 0",
       AStatus_fromExceptionCode(EX_SERVICE_SPECIFIC),
       {false, EX_SERVICE_SPECIFIC, 0, STATUS_OK, ""}},
      {"fromExceptionCode(TRANSACTION_FAILED) carries FAILED_TRANSACTION",
       AStatus_fromExceptionCode(EX_TRANSACTION_FAILED),
       {false, EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION, ""}},
      {"fromExceptionCodeWithMessage",
       AStatus_fromExceptionCodeWithMessage(EX_SECURITY, "denied"),
       {false, EX_SECURITY, 0, STATUS_OK, "denied"}},
      {"fromExceptionCodeWithMessage(null message)",
       AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, nullptr),
       {false, EX_ILLEGAL_STATE, 0, STATUS_OK, ""}},
      {"fromExceptionCodeWithMessage(NONE) drops the message",
       AStatus_fromExceptionCodeWithMessage(EX_NONE, "ignored"),
       {true, EX_NONE, 0, STATUS_OK, ""}},
      {"fromServiceSpecificError",
       AStatus_fromServiceSpecificError(-7),
       {false, EX_SERVICE_SPECIFIC, -7, STATUS_OK, ""}},
      {"fromServiceSpecificError(0)",
       AStatus_fromServiceSpecificError(0),
       {false, EX_SERVICE_SPECIFIC, 0, STATUS_OK, ""}},
      {"fromServiceSpecificErrorWithMessage",
       AStatus_fromServiceSpecificErrorWithMessage(3, "three"),
       {false, EX_SERVICE_SPECIFIC, 3, STATUS_OK, "three"}},
      {"unknown exception code", AStatus_fromExceptionCode(-77), {false, -77, 0, STATUS_OK, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectReports(c.status, c.expected);
    AStatus_delete(c.status);
  }
}

TEST(Status, MessageIsCopied) {
  char message[] = "original";
  AStatus* status = AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, message);
  // Both words have eight characters, so the new text fits the array exactly, terminator included.
  // A status that kept the pointer would now report "changed!".
  strcpy(message, "changed!");
  EXPECT_STREQ(AStatus_getMessage(status), "original");
  AStatus_delete(status);
}

// To these getters a null status is an ok one with an empty message. A null pointer therefore does
// not signal an error, and code that must notice a missing status has to test for null itself.
TEST(Status, DeleteAndGettersAcceptNull) {
  AStatus_delete(nullptr);
  AStatus_deleteDescription(nullptr);
  EXPECT_TRUE(AStatus_isOk(nullptr));
  EXPECT_EQ(AStatus_getExceptionCode(nullptr), EX_NONE);
  EXPECT_EQ(AStatus_getStatus(nullptr), STATUS_OK);
  EXPECT_STREQ(AStatus_getMessage(nullptr), "");
}

// The format is the exception code and its name, then a quoted detail for everything but ok. The
// detail is the error number with any message for a service-specific error, the status name and
// number for a failed transaction, and the message otherwise. A code without a name prints as
// EX_UNKNOWN beside its number, and an absent message leaves the quotes empty.
TEST(Status, Descriptions) {
  struct Case {
    AStatus* status;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {AStatus_newOk(), "Status(0, EX_NONE)"},
      {AStatus_fromServiceSpecificErrorWithMessage(3, "message"),
       "Status(-8, EX_SERVICE_SPECIFIC): '3: message'"},
      {AStatus_fromServiceSpecificError(3), "Status(-8, EX_SERVICE_SPECIFIC): '3'"},
      {AStatus_fromStatus(STATUS_DEAD_OBJECT),
       "Status(-129, EX_TRANSACTION_FAILED): 'STATUS_DEAD_OBJECT (-32)'"},
      {AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad index"),
       "Status(-3, EX_ILLEGAL_ARGUMENT): 'bad index'"},
      {AStatus_fromExceptionCode(-77), "Status(-77, EX_UNKNOWN): ''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(description(c.status), c.expected);
    AStatus_delete(c.status);
  }
  // The same text through the C++ handle, which deletes its status itself.
  EXPECT_EQ(ndk::ScopedAStatus::fromServiceSpecificError(5).getDescription(),
            "Status(-8, EX_SERVICE_SPECIFIC): '5'");
}

// --- Status header -----------------------------------------------------------------------------

TEST(StatusText, NamesEveryStatusAndExceptionOfTheHeaderAndNothingElse) {
  const std::pair<binder_status_t, const char*> statuses[] = {
      {STATUS_OK, "STATUS_OK"},
      {STATUS_NO_MEMORY, "STATUS_NO_MEMORY"},
      {STATUS_BAD_VALUE, "STATUS_BAD_VALUE"},
      {STATUS_DEAD_OBJECT, "STATUS_DEAD_OBJECT"},
      {STATUS_FAILED_TRANSACTION, "STATUS_FAILED_TRANSACTION"},
      {STATUS_UNKNOWN_ERROR, "STATUS_UNKNOWN_ERROR"},  // INT32_MIN: the edge of the range
      {STATUS_UNEXPECTED_NULL, "STATUS_UNEXPECTED_NULL"},
  };
  for (const auto& [status, name] : statuses) {
    SCOPED_TRACE(name);
    ASSERT_NE(binder_host::statusName(status), nullptr);
    EXPECT_STREQ(binder_host::statusName(status), name);
  }
  // A code without a name gives null and no substitute text, so a caller has to check before
  // printing. One negative and one positive value are tried.
  EXPECT_EQ(binder_host::statusName(-12345), nullptr);
  EXPECT_EQ(binder_host::statusName(1), nullptr);
  const std::pair<binder_exception_t, const char*> exceptions[] = {
      {EX_NONE, "EX_NONE"},
      {EX_SECURITY, "EX_SECURITY"},
      {EX_SERVICE_SPECIFIC, "EX_SERVICE_SPECIFIC"},
      {EX_TRANSACTION_FAILED, "EX_TRANSACTION_FAILED"},
  };
  for (const auto& [exception, name] : exceptions) {
    SCOPED_TRACE(name);
    ASSERT_NE(binder_host::exceptionName(exception), nullptr);
    EXPECT_STREQ(binder_host::exceptionName(exception), name);
  }
  // The lookup gives null for such a code, whereas a description shows EX_UNKNOWN in its place.
  EXPECT_EQ(binder_host::exceptionName(-99), nullptr);
  // The descriptions read the same table.
  ndk::ScopedAStatus failed(AStatus_fromStatus(STATUS_DEAD_OBJECT));
  // Only the parts made of names are looked for here; the full layout is checked in
  // Status.Descriptions.
  EXPECT_NE(failed.getDescription().find("EX_TRANSACTION_FAILED"), std::string::npos);
  EXPECT_NE(failed.getDescription().find("STATUS_DEAD_OBJECT (-32)"), std::string::npos);
}

// An ok status is the exception code alone. Any other header adds the message, or -1 for none, and
// a reserved word of 0; a service-specific error ends with its number. Comparing with images built
// by hand catches a change that writer and reader make together, which a round trip would miss.
TEST(StatusHeader, ByteImages) {
  struct Case {
    const char* name;
    ndk::ScopedAStatus status;
    Bytes expected;
  };
  // ScopedAStatus can be moved but not copied, so the cases stand in a plain array: a vector's
  // initializer list would have to copy them.
  Case cases[] = {
      {"ok", ndk::ScopedAStatus::ok(), Image().i32(EX_NONE).get()},
      {"empty handle", ndk::ScopedAStatus(), Image().i32(EX_NONE).get()},
      {"exception without message", ndk::ScopedAStatus::fromExceptionCode(EX_NULL_POINTER),
       Image().i32(EX_NULL_POINTER).i32(-1).i32(0).get()},
      {"exception with message",
       ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_UNSUPPORTED_OPERATION, "nope"),
       Image().i32(EX_UNSUPPORTED_OPERATION).str("nope").i32(0).get()},
      {"exception with empty message",
       ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, ""),
       Image().i32(EX_SECURITY).str("").i32(0).get()},
      {"service-specific", ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-5, "five"),
       Image().i32(EX_SERVICE_SPECIFIC).str("five").i32(0).i32(-5).get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), c.status.get()), STATUS_OK);
    // The buffer is reached through the internal header, so no reading function takes part in the
    // comparison.
    EXPECT_EQ(parcel.get()->data, c.expected);
    // The position must end up behind the header, where the results of the call are written next.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
  }
}

TEST(StatusHeader, EveryExceptionKindRoundTrips) {
  std::vector<ndk::ScopedAStatus> statuses;
  statuses.push_back(ndk::ScopedAStatus::ok());
  // EX_TRANSACTION_FAILED is left out because it is not written as a header, and
  // EX_SERVICE_SPECIFIC because the next loop makes it with its error numbers. The codes -77 and 5
  // must arrive as they are.
  for (binder_exception_t exception : std::vector<binder_exception_t>{
           EX_SECURITY, EX_BAD_PARCELABLE, EX_ILLEGAL_ARGUMENT, EX_NULL_POINTER, EX_ILLEGAL_STATE,
           EX_NETWORK_MAIN_THREAD, EX_UNSUPPORTED_OPERATION, EX_PARCELABLE, -77, 5}) {
    statuses.push_back(ndk::ScopedAStatus::fromExceptionCode(exception));
    statuses.push_back(ndk::ScopedAStatus::fromExceptionCodeWithMessage(exception, "why"));
    statuses.push_back(ndk::ScopedAStatus::fromExceptionCodeWithMessage(exception, ""));
  }
  // Error 0 still is a failure of the service and must not come back as ok. The two extremes show
  // that all 32 bits travel.
  for (int32_t error : {0, 1, -1, INT32_MIN, INT32_MAX}) {
    statuses.push_back(ndk::ScopedAStatus::fromServiceSpecificError(error));
    // The message starts with a character of three bytes, so it has 8 characters but 10 bytes. A
    // length counted in characters would cut it short.
    statuses.push_back(
        ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(error, "\xe2\x82\xac failed"));
  }
  for (const ndk::ScopedAStatus& written : statuses) {
    SCOPED_TRACE(written.getDescription());
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 0x5a5a), STATUS_OK);  // a result after it
    // Writing and reading share one position, so it has to go back to the start first.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ndk::ScopedAStatus read;
    // getR passes the address of the handle's own pointer, so the status that is read belongs to
    // the handle and is deleted with it.
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_EQ(read.isOk(), written.isOk());
    EXPECT_EQ(read.getExceptionCode(), written.getExceptionCode());
    EXPECT_EQ(read.getServiceSpecificError(), written.getServiceSpecificError());
    EXPECT_EQ(read.getStatus(), STATUS_OK);
    EXPECT_STREQ(read.getMessage(), written.getMessage());
    EXPECT_EQ(read.getDescription(), written.getDescription());
    int32_t result = 0;
    // Finding the marker shows that the reader took exactly the header: a word too few or too many
    // would give another value or an error.
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &result), STATUS_OK);
    EXPECT_EQ(result, 0x5a5a);
  }
}

// The message getter gives "" for a null message as well, so the two are told apart by their
// bytes: the null one makes a header of 12 bytes, the empty one 16. Reading and writing again
// shows that the status itself keeps the difference.
TEST(StatusHeader, NullAndEmptyMessagesStayApart) {
  // The cast gives both elements the type const char*, without which the type of the braced list
  // could not be deduced.
  for (const char* message : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(message == nullptr ? "null message" : "empty message");
    ndk::ScopedAStatus written =
        ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, message);
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
    ndk::ScopedAStatus read;
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
    // Written again, the header is byte for byte the same.
    ndk::ScopedAParcel again(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(again.get(), read.get()), STATUS_OK);
    EXPECT_EQ(again.get()->data, parcel.get()->data);
  }
}

// For a failed transaction the return value takes the place of the header: a status of
// STATUS_DEAD_OBJECT makes the write return STATUS_DEAD_OBJECT. The bare exception code gives
// STATUS_FAILED_TRANSACTION, and a message attached to it does not travel.
TEST(StatusHeader, TransactionFailureWritesNothingAndReturnsItsStatus) {
  struct Case {
    const char* name;
    ndk::ScopedAStatus status;
    binder_status_t expected;
  };
  Case cases[] = {
      {"fromStatus(DEAD_OBJECT)", ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT),
       STATUS_DEAD_OBJECT},
      {"fromStatus(BAD_VALUE)", ndk::ScopedAStatus::fromStatus(STATUS_BAD_VALUE), STATUS_BAD_VALUE},
      {"fromExceptionCode(TRANSACTION_FAILED)",
       ndk::ScopedAStatus::fromExceptionCode(EX_TRANSACTION_FAILED), STATUS_FAILED_TRANSACTION},
      {"with a message",
       ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_TRANSACTION_FAILED, "lost"),
       STATUS_FAILED_TRANSACTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel(AParcel_create());
    EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), c.status.get()), c.expected);
    // The parcel stays empty, so the caller has no half-written header to take back.
    EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

TEST(StatusHeader, MessageThatIsNotUtf8TravelsWithItsBadBytesReplaced) {
  // The reader refuses a message that is not UTF-8, so the writer has to repair it. The bytes 0xff
  // and 0xc0 are never valid in UTF-8 and become one question mark each, while the three-byte
  // character at the end passes unchanged.
  ndk::ScopedAStatus written =
      ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(9, "bad \xff\xc0 end \xe2\x82\xac");
  ndk::ScopedAParcel parcel(AParcel_create());
  ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), written.get()), STATUS_OK);
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
  ndk::ScopedAStatus read;
  ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
  EXPECT_EQ(read.getServiceSpecificError(), 9);
  EXPECT_STREQ(read.getMessage(), "bad ?? end \xe2\x82\xac");
  EXPECT_STREQ(written.getMessage(), "bad \xff\xc0 end \xe2\x82\xac");  // the status is unchanged
}

TEST(StatusHeader, ReadRefusesMalformedHeadersWithoutMoving) {
  struct Case {
    const char* name;
    Bytes bytes;
    binder_status_t expected;
  };
  // Two errors are told apart. A word that is not there gives STATUS_NOT_ENOUGH_DATA; a word that
  // is there with an impossible value gives STATUS_BAD_VALUE. A message length of 100 with four
  // bytes left counts as the second kind.
  const std::vector<Case> cases = {
      {"empty", Bytes(), STATUS_NOT_ENOUGH_DATA},
      {"message missing", Image().i32(EX_SECURITY).get(), STATUS_NOT_ENOUGH_DATA},
      {"reserved word missing", Image().i32(EX_SECURITY).i32(-1).get(), STATUS_NOT_ENOUGH_DATA},
      {"service-specific error missing", Image().i32(EX_SERVICE_SPECIFIC).i32(-1).i32(0).get(),
       STATUS_NOT_ENOUGH_DATA},
      {"message length past the end", Image().i32(EX_SECURITY).i32(100).i32(0).get(),
       STATUS_BAD_VALUE},
      {"message length below -1", Image().i32(EX_SECURITY).i32(-2).i32(0).get(), STATUS_BAD_VALUE},
      {"message not UTF-8", Image().i32(EX_SECURITY).str("\xc0\xaf").i32(0).get(),
       STATUS_BAD_VALUE},
      {"reserved header length not 0", Image().i32(EX_SECURITY).i32(-1).i32(4).i32(0).get(),
       STATUS_BAD_VALUE},
      {"negative reserved header length", Image().i32(EX_SECURITY).i32(-1).i32(-1).get(),
       STATUS_BAD_VALUE},
      {"EX_TRANSACTION_FAILED is never written",
       Image().i32(EX_TRANSACTION_FAILED).i32(-1).i32(0).get(), STATUS_BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ndk::ScopedAParcel parcel = parcelOf(c.bytes);
    AStatus* status = nullptr;
    EXPECT_EQ(AParcel_readStatusHeader(parcel.get(), &status), c.expected);
    // After a failed read the caller gets no status and has nothing to delete.
    EXPECT_EQ(status, nullptr);
    // Some cases fail late: the one without its service-specific error has 12 good bytes before
    // the gap. The position must be back at 0 even then.
    EXPECT_EQ(AParcel_getDataPosition(parcel.get()), 0);
  }
}

TEST(StatusHeader, UnknownExceptionCodeIsKeptAsItIs) {
  // The image has 4 + 12 + 4 = 20 bytes. The reader does not need to know the code: it takes the
  // rest in the layout of an ordinary exception, keeps the message and must end exactly at the end
  // of the data.
  ndk::ScopedAParcel parcel = parcelOf(Image().i32(-1000).str("future").i32(0).get());
  ndk::ScopedAStatus read;
  ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
  EXPECT_FALSE(read.isOk());
  EXPECT_EQ(read.getExceptionCode(), -1000);
  EXPECT_STREQ(read.getMessage(), "future");
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), AParcel_getDataSize(parcel.get()));
}

TEST(StatusHeader, WriteThatDoesNotFitChangesNothing) {
  ndk::ScopedAParcel parcel(AParcel_create());
  // The header needs 4 bytes for the code, 8 for "abc", 4 for the reserved word and 4 for the
  // error, 20 in all. With 12 left, code and message would fit and the rest would not, so a write
  // that gave up halfway would leave traces.
  const int32_t nearEnd = static_cast<int32_t>(binder_host::internal::kMaxParcelSize) - 12;
  // The position may lie beyond the data, which brings the limit within reach without filling a
  // parcel of that size.
  ASSERT_EQ(AParcel_setDataPosition(parcel.get(), nearEnd), STATUS_OK);
  ndk::ScopedAStatus status = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(1, "abc");
  EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_NO_MEMORY);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
  // The position is expected where the write began and not at 0, so a failed write leaves the
  // parcel as the caller had set it.
  EXPECT_EQ(AParcel_getDataPosition(parcel.get()), nearEnd);
}

}  // namespace
