/*
 * Checks the project's own string class, written here as plain string beside std::string, which
 * mostly supplies inputs and expected texts. The class keeps up to 23 characters inside the object
 * and longer texts outside it, so many cases sit on either side of that limit. The tests share no
 * state and can run in any order; each builds its strings, changes them and compares the resulting
 * text or length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "qvapi/base/string.h"

namespace {
// The text counts as inline when data() points into the bytes of the string object itself.
bool is_inline(const string& s) {
    const char* p = s.data();
    const char* o = reinterpret_cast<const char*>(&s);
    return p >= o && p < o + sizeof(string);
}
}  // namespace

TEST(BaseString, InlineHeapBoundary) {
    string s23(std::string(23, 'a').c_str());
    string s24(std::string(24, 'b').c_str());
    EXPECT_EQ(s23.length(), 23);
    EXPECT_TRUE(is_inline(s23));
    EXPECT_EQ(s24.length(), 24);
    EXPECT_FALSE(is_inline(s24));
    EXPECT_STREQ(s24.data(), std::string(24, 'b').c_str());

    // Growing by appending crosses the boundary at the 24th character.
    string g(std::string(22, 'x').c_str());
    g += 'y';
    EXPECT_TRUE(is_inline(g));
    g += 'z';
    EXPECT_FALSE(is_inline(g));
    EXPECT_STREQ(g.data(), (std::string(22, 'x') + "yz").c_str());
}

TEST(BaseString, CopyAndMove) {
    // 0, 5 and 23 characters fit inline; 24 is the first length that does not, and 100 is well
    // past it.
    for (int len : {0, 5, 23, 24, 100}) {
        std::string ref(static_cast<size_t>(len), 'q');
        string a(ref.c_str());
        string b(a);
        EXPECT_STREQ(b.data(), ref.c_str()) << len;
        // Even two empty strings must not share a buffer.
        EXPECT_NE(b.data(), a.data()) << len;
        string c(std::move(b));
        EXPECT_STREQ(c.data(), ref.c_str()) << len;
        // Reading b after the move is deliberate: a moved-from string must be empty and usable.
        EXPECT_EQ(b.length(), 0) << len;
        EXPECT_STREQ(b.data(), "") << len;
        string d("short");
        d = c;
        EXPECT_EQ(d, c);
        string e(std::string(40, 'w').c_str());
        e = std::move(c);  // heap target, inline or heap source
        EXPECT_STREQ(e.data(), ref.c_str()) << len;
        e = e;  // self assignment keeps the text
        EXPECT_STREQ(e.data(), ref.c_str()) << len;
        // The source lies inside e's own buffer, so e must not free or overwrite it before
        // copying. With length 5, "qqqqq" becomes "qqq"; for length 0 the offset stays 0 to remain
        // within the text.
        e = e.data() + (len > 2 ? 2 : 0);  // assignment from its own text
        EXPECT_STREQ(e.data(), ref.c_str() + (len > 2 ? 2 : 0)) << len;
    }
}

TEST(BaseString, ConcatenationAndCompare) {
    string a("abc");
    string b = a + "def" + string("ghi");
    EXPECT_STREQ(b.data(), "abcdefghi");
    b += b;  // self append
    EXPECT_STREQ(b.data(), "abcdefghiabcdefghi");
    string n(-42);
    EXPECT_STREQ(n.data(), "-42");
    string m("x");
    // An integer is appended as decimal digits, not as the character with that code.
    m += 17;
    EXPECT_STREQ(m.data(), "x17");
    EXPECT_TRUE(string("a") < string("b"));
    EXPECT_TRUE(string("abc") == "abc");
    EXPECT_TRUE(string("abc") != "abd");
    string nul(nullptr);
    EXPECT_TRUE(nul.empty());
}

TEST(BaseString, StrcutStrtrunc) {
    struct Case {
        const char* in;
        char c;
        int n;
        const char* cut;
    } cases[] = {
        {"host.domain.com", '.', 1, "host"},
        {"host.domain.com", '.', 2, "host.domain"},
        {"host.domain.com", '.', 3, "host.domain.com"},  // fewer occurrences: unchanged
        {"nodots", '.', 1, "nodots"},
        {".lead", '.', 1, ""},
        {"a.b", '.', 0, "a.b"},
    };
    // The text is cut just before the n-th occurrence of the character; a count of 0 leaves it
    // whole.
    for (const Case& c : cases) {
        string s(c.in);
        s.strcut(c.c, c.n);
        EXPECT_STREQ(s.data(), c.cut) << c.in << " " << c.n;
    }
    string t("/a/b/c");
    // Unlike strcut, this cuts at the last occurrence.
    t.strtrunc('/');
    EXPECT_STREQ(t.data(), "/a/b");
    string u("none");
    u.strtrunc('/');
    EXPECT_STREQ(u.data(), "none");
    // Cut a heap text back below the inline size.
    string h("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x");
    h.strcut('.', 1);
    EXPECT_EQ(h.length(), 30);
}

TEST(BaseString, MarginFindSubstrAndHelpers) {
    string a("ab");
    // The width is exact: positive pads on the right, negative pads on the left, and a longer text
    // is cut.
    a.margin(5);
    EXPECT_STREQ(a.data(), "ab   ");
    string b("ab");
    b.margin(-5);
    EXPECT_STREQ(b.data(), "   ab");
    string c("abcdef");
    c.margin(3);
    EXPECT_STREQ(c.data(), "abc");
    string d("hello world");
    EXPECT_EQ(d.find('o'), 4);
    EXPECT_EQ(d.find('o', 5), 7);
    EXPECT_EQ(d.find('z'), -1);
    EXPECT_EQ(d.find("world"), 6);
    EXPECT_STREQ(d.substr(6).data(), "world");
    EXPECT_STREQ(d.substr(0, 5).data(), "hello");
    EXPECT_STREQ(d.substr(50).data(), "");
    string e("  MiXed \t");
    e.trim().toLower();
    EXPECT_STREQ(e.data(), "mixed");
    char* i = string::itoa(-1234567890123LL);
    EXPECT_STREQ(i, "-1234567890123");
    // itoa and strdupx hand over arrays that the caller releases with delete[].
    delete[] i;
    char* dup = string::strdupx("copy");
    EXPECT_STREQ(dup, "copy");
    delete[] dup;
    EXPECT_EQ(string::strdupx(nullptr), nullptr);
    string f = string::format("%s-%05d-%s", "x", 42, std::string(50, 'y').c_str());
    EXPECT_EQ(f.length(), 1 + 1 + 5 + 1 + 50);
}
