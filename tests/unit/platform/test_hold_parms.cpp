// The hold request record: its codec, its check words (HMAC keyed by CHECK_WORD_KEY_FILE,
// zero without a usable key), and the names of the per-machine step states.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "qvapi/config_reader.h"
#include "qvapi/hold_parms.h"
#include "qvapi/status.h"
#include "qvapi/xdr_stream.h"
#include "qvtest/temp_tree.h"

namespace {

// Configuration reaches the code through an environment variable and a reader shared by the whole
// process. TearDown clears only the variable, so what was last loaded stays in the reader, and a
// test that depends on the configuration must load its own.
class HoldParms : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("QUORV_CONFIG"); }
    // Sets the variable and loads the reader from the same file, so both agree. A failed ASSERT in
    // here leaves only this helper; the calling test goes on.
    void configure(const std::string& text)
    {
        std::string file = tree_.writeFile("Quorv_config", text);
        setenv("QUORV_CONFIG", file.c_str(), 1);
        ASSERT_TRUE(ConfigReader::process().load(file.c_str())) << ConfigReader::process().errorText();
    }
    // Returns a record with one reference already taken, which the caller gives back with rel_ref.
    // All fields are constants, the time stamp included, so two requests are equal and must get
    // the same check words.
    static QvHoldParms* request()
    {
        QvHoldParms* p = new QvHoldParms();
        p->get_ref(nullptr);
        p->hold_type = QV_HOLD_USER;
        p->steps.insert(string("node1.3.0"));
        p->command = 58;
        p->uid = 0;
        p->user_name = "root";
        p->time_stamp = 1700000000;
        return p;
    }
    // True only if every check word is zero, the state that stands for "not computed".
    static bool zero(const QvHoldParms& p)
    {
        for (int w : p.check_words)
            if (w != 0)
                return false;
        return true;
    }
    qvtest::TempTree tree_{"hold-parms"};
};

TEST_F(HoldParms, TravelsWholeWithItsCheckWords)
{
    QvHoldParms* p = request();
    p->jobs.insert(string("node1.4"));
    // One positive and one negative word at separate positions show that sign and order both
    // survive the stream.
    p->check_words[0] = 7;
    p->check_words[3] = -9;
    QvMemoryStream out;
    out.setRouteFlag(0x23000028u);   // schedd to central manager, ScheddHold
    Element* e = p;
    ASSERT_EQ(out.route(e), 1);
    // The record has to be closed before data() and size() are read for the input stream.
    ASSERT_TRUE(out.endofrecord(TRUE));
    QvMemoryStream in(out.data(), out.size());
    Element* back = nullptr;
    ASSERT_EQ(Element::route_decode(in, back), 1);
    // The decoder hands back a general Element, so the cast also proves that the right record type
    // was created from the stream.
    QvHoldParms* q = dynamic_cast<QvHoldParms*>(back);
    ASSERT_NE(q, nullptr);
    // Takes a reference on the decoded record so that the rel_ref at the end of the test balances
    // it.
    q->get_ref(nullptr);
    EXPECT_EQ(q->hold_type, QV_HOLD_USER);
    ASSERT_EQ(q->steps.size(), 1);
    EXPECT_EQ(q->steps[0], "node1.3.0");
    ASSERT_EQ(q->jobs.size(), 1);
    EXPECT_EQ(q->command, 58);
    EXPECT_EQ(q->user_name, "root");
    EXPECT_EQ(q->time_stamp, 1700000000);
    EXPECT_EQ(q->check_words[0], 7);
    EXPECT_EQ(q->check_words[3], -9);
    q->rel_ref(nullptr);
    p->rel_ref(nullptr);
}

TEST_F(HoldParms, CheckWordsNeedAPrivateKeyFile)
{
    // Both key files hold the same text and differ only in their mode, so the refusal of the
    // second can come only from its permissions.
    std::string key = tree_.writeFile("key", "a secret of the cluster\n", 0600);
    std::string open = tree_.writeFile("open-key", "a secret of the cluster\n", 0644);
    struct Case {
        const char* label;
        std::string config;
        bool computed;
    };
    const Case cases[] = {
        {"no keyword", "", false},
        {"missing file", "CHECK_WORD_KEY_FILE = " + tree_.sub("nothing") + "\n", false},
        {"readable by others", "CHECK_WORD_KEY_FILE = " + open + "\n", false},
        {"mode 0600", "CHECK_WORD_KEY_FILE = " + key + "\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        configure(c.config);
        QvHoldParms* p = request();
        p->check_words[1] = 5;   // stale words never survive
        // The return value and the words must agree: 1 with words computed, or 0 with all of them
        // zero, which means the 5 set above has been wiped.
        EXPECT_EQ(enCryptData(p), c.computed ? 1 : 0);
        EXPECT_EQ(zero(*p), !c.computed);
        if (c.computed) {
            // Two further records test the words themselves. An equal request must give the same
            // words, or a receiver could not check them by computing them again; one whose time
            // stamp is a second later must not.
            QvHoldParms* same = request();
            enCryptData(same);
            QvHoldParms* later = request();
            later->time_stamp++;
            enCryptData(later);
            for (int i = 0; i < QvHoldParms::CHECK_WORDS; i++)
                EXPECT_EQ(same->check_words[i], p->check_words[i]);
            // One differing word is enough, since single words of two different digests may happen
            // to be equal.
            bool differs = false;
            for (int i = 0; i < QvHoldParms::CHECK_WORDS; i++)
                differs = differs || later->check_words[i] != p->check_words[i];
            EXPECT_TRUE(differs);
            same->rel_ref(nullptr);
            later->rel_ref(nullptr);
        }
        p->rel_ref(nullptr);
    }
}

TEST(MachineStates, NamesOfThePerMachineCodes)
{
    // The codes have gaps. 6 lies inside the range, while 19 and -1 lie just outside it, and these
    // three must give "UNKNOWN" instead of a neighbour's name.
    const struct {
        int code;
        const char* name;
    } rows[] = {{0, "IDLE"},           {1, "PENDING"},         {2, "SETUP"},     {3, "RUNNING"},
                {4, "RUNNING_CONFIRMED"}, {5, "SUSPENDED"},   {8, "REMOVE_PENDING"}, {10, "VACATE_PENDING"},
                {11, "COMPLETED"},     {12, "REJECTED"},       {13, "REMOVED"},  {14, "FAILED"},
                {15, "VACATED"},       {16, "ENDED"},          {17, "TERMINATED"}, {18, "PREEMPTED"},
                {6, "UNKNOWN"},        {19, "UNKNOWN"},        {-1, "UNKNOWN"}};
    for (const auto& r : rows) {
        Status st;
        st.state = r.code;
        EXPECT_STREQ(st.stateName(), r.name) << r.code;
    }
}

}  // namespace
