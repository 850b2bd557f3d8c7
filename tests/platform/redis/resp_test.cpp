/*
 * Checks the encoding of commands and the parsing of replies in the Redis wire format, using
 * literal byte strings and no server. Small builders make the expected reply trees, and a
 * recursive comparison walks them beside the parsed ones. The parser is held to three outcomes: a
 * complete reply with the number of bytes it used, an incomplete one that uses nothing, and an
 * invalid one with an error text. A caller can therefore keep appending to a buffer and parse
 * again from the start of the unfinished reply.
 */
#include <gtest/gtest.h>

#include "platform/redis/resp.h"

namespace {

using redis::Reply;
using redis::resp::Parse;
using redis::resp::ParseStatus;
using T = Reply::Type;

Reply Bulk(std::string s) { return Reply{T::Bulk, std::move(s), 0, {}}; }
Reply Int(std::int64_t v) { return Reply{T::Integer, {}, v, {}}; }
// A default-built Reply has to be the nil reply, because the expected values for "$-1" and "*-1"
// are made this way.
Reply Nil() { return Reply{}; }
Reply Arr(std::vector<Reply> e) { return Reply{T::Array, {}, 0, std::move(e)}; }

// Compares two replies field by field and then descends into their elements. The path grows with
// the depth, so a mismatch in the innermost "x" of the nested case is reported with [2][1][0]
// after the wire text.
void ExpectSame(const Reply& want, const Reply& got, const std::string& where) {
    ASSERT_EQ(static_cast<int>(want.type), static_cast<int>(got.type)) << where;
    EXPECT_EQ(want.str, got.str) << where;
    EXPECT_EQ(want.integer, got.integer) << where;
    // Must stop this call on a mismatch, since the loop below indexes both vectors up to the
    // expected size.
    ASSERT_EQ(want.elements.size(), got.elements.size()) << where;
    for (std::size_t i = 0; i < want.elements.size(); ++i)
        ExpectSame(want.elements[i], got.elements[i], where + "[" + std::to_string(i) + "]");
}

TEST(Resp, EncodesCommandAsArrayOfBulkStrings) {
    // Lengths count bytes, not visible characters: "a\r\nb" is 4. An empty argument still takes
    // its place as $0 with an empty payload, so the array count stays 4.
    EXPECT_EQ(redis::resp::Encode({"SET", "k", "a\r\nb", ""}),
              "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
}

TEST(Resp, ParsesCompleteReplies) {
    struct Case {
        std::string wire;
        Reply want;
    };
    const Case cases[] = {
        {"+OK\r\n", Reply{T::Status, "OK", 0, {}}},
        {"-WRONGTYPE Operation against a key\r\n", Reply{T::Error, "WRONGTYPE Operation against a key", 0, {}}},
        {":42\r\n", Int(42)},
        {":-7\r\n", Int(-7)},
        {"$5\r\nhello\r\n", Bulk("hello")},
        {"$0\r\n\r\n", Bulk("")},
        {"$4\r\na\r\nb\r\n", Bulk("a\r\nb")},  // binary-safe: CRLF inside the payload
        {"$-1\r\n", Nil()},
        {"*-1\r\n", Nil()},
        {"*0\r\n", Arr({})},
        {"*3\r\n:1\r\n$-1\r\n*2\r\n+a\r\n*1\r\n$1\r\nx\r\n",
         Arr({Int(1), Nil(), Arr({Reply{T::Status, "a", 0, {}}, Arr({Bulk("x")})})})},
        {"*2\r\n-ERR in array\r\n:3\r\n", Arr({Reply{T::Error, "ERR in array", 0, {}}, Int(3)})},
    };
    for (const auto& c : cases) {
        Reply got;
        auto r = Parse(c.wire, got);
        ASSERT_EQ(r.status, ParseStatus::Ok) << c.wire << " " << r.error;
        // Using up the whole text matters as much as the value: a count that is too small or too
        // large would misplace the start of the next reply.
        EXPECT_EQ(r.consumed, c.wire.size()) << c.wire;
        ExpectSame(c.want, got, c.wire);

        // Every proper prefix is incomplete and consumes nothing: a reply split
        // across reads must wait for the rest.
        for (std::size_t n = 0; n < c.wire.size(); ++n) {
            // The cut runs from 0, the empty input, to one byte short of the end, so it also falls
            // inside length lines, between CR and LF and between array elements.
            Reply partial;
            auto pr = Parse(std::string_view(c.wire).substr(0, n), partial);
            EXPECT_EQ(pr.status, ParseStatus::Incomplete) << c.wire << " cut at " << n;
            EXPECT_EQ(pr.consumed, 0u);
        }
    }
}

TEST(Resp, ConsumesOnlyTheFirstReply) {
    // The first reply is 5 bytes long, "+OK" and CRLF, so the second parse starts exactly at the
    // colon.
    std::string wire = "+OK\r\n:5\r\n";
    Reply got;
    auto r = Parse(wire, got);
    ASSERT_EQ(r.status, ParseStatus::Ok);
    EXPECT_EQ(r.consumed, 5u);
    // The same Reply object is passed again, so the second parse has to work on one that already
    // holds a result.
    r = Parse(std::string_view(wire).substr(r.consumed), got);
    ASSERT_EQ(r.status, ParseStatus::Ok);
    EXPECT_EQ(got.integer, 5);
}

TEST(Resp, RejectsMalformedReplies) {
    const std::string cases[] = {
        "?what\r\n",           // unknown type byte
        ":12a\r\n",            // junk in integer
        ":\r\n",               // empty integer
        "$-2\r\n",             // negative length other than nil
        "$x\r\n",              // non-numeric length
        "$3\r\nabcde\r\n",     // payload longer than declared: no CRLF after 3 bytes
        "*-5\r\n",             // negative count
        "*2\r\n:1\r\n!x\r\n",  // bad element inside an array
        "$999999999999\r\n",   // beyond the bulk limit
    };
    for (const auto& wire : cases) {
        Reply got;
        auto r = Parse(wire, got);
        EXPECT_EQ(r.status, ParseStatus::Invalid) << wire;
        EXPECT_FALSE(r.error.empty()) << wire;
    }
}

TEST(Resp, RejectsExcessiveNesting) {
    std::string wire;
    // A hundred one-element arrays around a single integer form a complete reply with correct
    // syntax, so only the depth can be the reason for Invalid.
    for (int i = 0; i < 100; ++i) wire += "*1\r\n";
    wire += ":1\r\n";
    Reply got;
    EXPECT_EQ(Parse(wire, got).status, ParseStatus::Invalid);
}

}  // namespace
