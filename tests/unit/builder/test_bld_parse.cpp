// The builder's readers without windows: postfix expressions and their classes, the
// decomposition into the requirement fields, an Adapter requirement as a network, set values,
// the resources statement over the resources window's fields, the task geometry check with
// every one of its refusals, and the geometry window's composition of node rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bld_model.h"
#include "bld_parse.h"
#include "qvtest/builder_recorder.h"

namespace {

std::string postfix(const char* text)
{
    QvPostfix* p = scan_postfix(text);
    if (p == nullptr)
        return "<none>";
    std::string out;
    for (int i = 0; i < p->count; i++)
        out += std::string(i != 0 ? " " : "") + std::to_string(p->tokens[i].kind) + ":" + parse_display_elem(&p->tokens[i]);
    free_postfix(p);
    return out;
}

TEST(BuilderParse, ExpressionsComeInPostfixOrderWithTheirKinds)
{
    // Operands come before their operator: Arch, its value, ==, then Memory, 64, >=, and finally
    // && joining the two results. The parentheses steer the order but leave no token, and kind -1
    // closes the list.
    EXPECT_EQ(postfix("(Arch == \"x86_64\") &&  (Memory >= 64)"), "17:Arch 26:\"x86_64\" 5:== 17:Memory 20:64 4:>= 7:&& -1:");
    // A braced set stays one operand, with its braces and quotes still in the text.
    // build_strip_set is what turns such a text into plain items.
    EXPECT_EQ(postfix("(Machine == {\"n1\" \"n2\"} )"), "17:Machine 25:{\"n1\" \"n2\"} 5:== -1:");
    // The order shows the binding: ! applies to c first, then && joins b with that result, and ||
    // comes last.
    EXPECT_EQ(postfix("a || b && !c"), "17:a 17:b 17:c 9:! 7:&& 8:|| -1:");
    // This reads as (1.5 - ((-x) * 2)) < 3. The leading minus has kind 15 and the subtraction kind
    // 11, although both print as a dash, and 1.5 has another kind than the whole numbers.
    EXPECT_EQ(postfix("1.5 - -x * 2 < 3"), "19:1.5 17:x 15:- 20:2 12:* 11:- 20:3 1:< -1:");
    // The refusals cover empty text, an unclosed parenthesis, set or quote, a doubled operator, a
    // single equals sign, and two operands with no operator between them.
    for (const char* bad : {"", "(a == 1", "a == == 1", "a = 1", "{\"n1\"", "a b", "\"open"})
        EXPECT_EQ(postfix(bad), "<none>") << bad;
}

TEST(BuilderParse, TheBuildersOwnShapeIsClassZero)
{
    // Class 0 needs known names, each used once with the operator its field expects, joined by &&.
    // An unknown name gives 16. A repeated Memory, Memory with ==, Arch with >= or a join by ||
    // gives 4.
    struct {
        const char* text;
        int cls;
        int adapters;
    } cases[] = {
        {"(Arch == \"x86_64\") && (Memory >= 64) && (Adapter == \"ethernet\")", 0, 1},
        {"(Machine == {\"n1\" \"n2\"} ) && (OpSys == \"Linux\")", 0, 0},
        {"(Colour == \"red\")", 16, 0},
        {"(Memory >= 64) && (Memory >= 128)", 4, 0},
        {"(Memory == 64)", 4, 0},
        {"(Arch >= \"x\")", 4, 0},
        {"(Memory >= 64) || (Disk >= 1)", 4, 0},
    };
    for (const auto& c : cases) {
        QvPostfix* p = scan_postfix(c.text);
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(display_requirements(p), c.cls) << c.text;
        // The count is a global that the classification sets, so it must be read after that call.
        // The first case leaves 1 and the second expects 0, which shows that it starts over for
        // each expression.
        EXPECT_EQ(found_adapter, c.adapters) << c.text;
        free_postfix(p);
    }
    // The answer -1 means no match. It comes back for an unknown word and also for machine when
    // the flag is true, while the single letter o is found with that flag.
    EXPECT_EQ(bld_keyword_code("wall_clock_limit", false), 53);
    EXPECT_EQ(bld_keyword_code("o", true), 3);
    EXPECT_EQ(bld_keyword_code("machine", true), -1);
    EXPECT_EQ(bld_keyword_code("nosuch", false), -1);
}

class BuilderRequirements : public ::testing::Test {
protected:
    void SetUp() override
    {
        bld_new_job();
        // These two are globals outside the job, so bld_new_job cannot be relied on to clear them.
        // A conversion in one test would otherwise show up in the next.
        conv_adapter = conv_znt_user = 0;
    }
    void TearDown() override { bld_free_job(); }
    void parse(const char* text, int kind, int display = 1)
    {
        // Both calls work on the same list: it is classified first, must come out as class 0, and
        // is then spread over the fields. The callers read the step after the list is freed, so
        // the stored fields must not depend on it.
        QvPostfix* p = scan_postfix(text);
        // A failed assertion returns from this helper alone. The calling test goes on and reports
        // its own mismatches as well.
        ASSERT_NE(p, nullptr) << text;
        ASSERT_EQ(display_requirements(p), 0) << text;
        build_parse_requirements(p, nullptr, kind, display);
        free_postfix(p);
    }
    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderRequirements, FieldsOfRequirementsPreferencesAndMeshvale)
{
    // Kind 1 means requirements and is the prefix of the keys in shownFields. The unquoted 3.1
    // still passes as class 0. The field step is what refuses it, with a message, while the other
    // three terms are stored.
    parse("(Arch == \"x86_64\") && (Memory >= 64) && (Machine == {\"n1\" \"n2\"} ) && (QV_Version == 3.1)", 1);
    // Items of a set or string field end in one blank, as in "n1 n2 ", whereas a number such as 64
    // is kept bare.
    EXPECT_EQ(rec_.shownFields, (std::map<std::string, std::string>{
                                    {"1:Architecture", "x86_64 "}, {"1:Memory", "64"}, {"1:Machines", "n1 n2 "}}));
    EXPECT_STREQ(BuilderProcs->req_machine, "n1 n2 ");
    EXPECT_STREQ(BuilderProcs->req_memory, "64");
    EXPECT_EQ(BuilderProcs->req_version, nullptr);
    EXPECT_EQ(rec_.messages, "2539-160 The value for QV_Version is not valid because it must be quoted in the input "
                             "file.  It is ignored.\n");

    // The accumulators start empty each time; preferences go to their own fields.
    rec_.shownFields.clear();
    // Kind 0 means preferences. The exact map also proves that the machines and memory of the
    // previous expression were not carried along.
    parse("(OpSys == \"Linux\") && (Disk >= 10)", 0);
    EXPECT_EQ(rec_.shownFields, (std::map<std::string, std::string>{{"0:OpSys", "Linux "}, {"0:Disk", "10"}}));
    EXPECT_STREQ(BuilderProcs->pref_opsys, "Linux ");

    // Meshvale requirements take Memory alone.
    rec_.shownFields.clear();
    // The job type has to be set before the parse, as this part checks the Meshvale fields. Of the
    // two terms just Memory reaches the window, as MVmemory, and the Arch term leaves no entry.
    cmdSetJobType(BLD_MESHVALE);
    parse("(Memory >= 256) && (Arch == \"x\")", 2);
    EXPECT_EQ(rec_.shownFields, (std::map<std::string, std::string>{{"2:MVmemory", "256"}}));
    EXPECT_STREQ(BuilderProcs->mv_req_memory, "256");

    // An adapter preference is refused with its dialogue.
    parse("(Adapter == \"ethernet\")", 0);
    EXPECT_EQ(rec_.dialogs, std::vector<std::string>{"2539-130 Adapter preference is not supported.  It is ignored."});
}

TEST_F(BuilderRequirements, AnAdapterRequirementBecomesTheMpiNetwork)
{
    // The outcomes depend on the adapter name, on whether the MPI area lists en0, and on whether
    // that area already has a network. Just ethernet with en0 listed and MPI still free becomes a
    // network.
    struct {
        const char* adapter;
        bool configured, mpiOn;
        const char* message;
        const char* shown;
    } cases[] = {
        {"ethernet", true, false,
         "The information in the Network window is generated from the Adapter ethernet in the \"Requirements\" line.\n",
         "MPI:en0"},
        {"ethernet", false, false,
         "2539-152  The Adapter ethernet in the \"Requirements\" line is ignored because it is not configured.\n", ""},
        {"token", true, false,
         "2539-151  The Adapter token in the \"Requirements\" line is ignored because it is not recognized.\n", ""},
        {"ethernet", true, true,
         "2539-150  The Adapter ethernet in the \"Requirements\" line is ignored because there is already a network "
         "keyword in the job cmd file.\n",
         ""},
        {"znt_user", true, false, "", ""},
    };
    for (const auto& c : cases) {
        bld_new_job();
        // The recorder collects across cases, so its state is emptied here. Otherwise a network
        // shown for the first case would make the later refusals look like conversions.
        rec_.messages.clear();
        rec_.netShown.clear();
        rec_.netOn.clear();
        rec_.netLists.clear();
        conv_adapter = conv_znt_user = 0;
        if (c.configured)
            rec_.netLists.insert("MPI:en0");
        if (c.mpiOn)
            rec_.netOn.insert("MPI");
        parse((std::string("(Adapter == \"") + c.adapter + "\")").c_str(), 1);
        EXPECT_EQ(rec_.messages, c.message) << c.adapter;
        EXPECT_EQ(rec_.netShown, c.shown) << c.adapter;
        // The expected display doubles as the mark of a conversion: the counter must be 1 exactly
        // where en0 is shown.
        bool converted = std::string(c.shown) == "MPI:en0";
        EXPECT_EQ(conv_adapter, converted ? 1 : 0) << c.adapter;
        if (converted) {
            EXPECT_STREQ(BuilderProcs->mpi_network, "en0");
            EXPECT_STREQ(BuilderProcs->mpi_mode, "IP");
        }
    }
    // These checks rely on znt_user being the last row. It brings no message and no network, but
    // leaves its own flag set and is still counted as an adapter.
    EXPECT_EQ(conv_znt_user, 1);
    EXPECT_EQ(found_adapter, 1);
}

TEST(BuilderParse, SetValuesAreLeftAsItemsEachFollowedByOneBlank)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"{\"n1\" \"n2\"}", "n1 n2 "},
        {"  {  \"a\"   \"b\"  \"c\" }  ", "a b c "},
        {"{\"x86_64\"}", "x86_64 "},
        {"{}", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The function takes a writable buffer, so the literal is copied first. For the empty
        // input &buf[0] is the terminating null, which gives the function a valid empty C string.
        std::string buf = c.in;
        EXPECT_STREQ(build_strip_set(&buf[0]), c.out) << c.in;
    }
}

class BuilderResources : public ::testing::Test {
protected:
    // These are the configured resource names. An item is matched against them, and one that is
    // not listed is skipped with a message.
    void SetUp() override { rec_.resources = {"ConsumableCpus", "ConsumableMemory", "licA"}; }
    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderResources, ItemsFillTheirFieldsWithTheUnitNormalised)
{
    // The name is matched without regard to case and filed under its configured spelling, so
    // consumablememory fills ConsumableMemory. The blank inside 512 mb is removed, giving 512mb.
    EXPECT_EQ(build_restore_resources("consumablememory(512 mb) ConsumableCpus(2) licA(3)"), 0) << rec_.messages;
    EXPECT_EQ(rec_.resourceFields, (std::map<std::string, std::string>{
                                       {"ConsumableMemory", "512mb"}, {"ConsumableCpus", "2"}, {"licA", "3"}}));
    EXPECT_EQ(rec_.messages, "");
    EXPECT_EQ(build_restore_resources(""), 0);

    // An unknown resource is skipped with a message and the rest still goes in.
    rec_.resourceFields.clear();
    // The return value stays 0 because an undefined resource is not a syntax error. A caller has
    // to look at the message to learn that licB was left out.
    EXPECT_EQ(build_restore_resources("licB(1) licA(4)"), 0);
    EXPECT_EQ(rec_.messages, "2539-188 The consumable resource licB is not defined.  It is ignored.\n");
    EXPECT_EQ(rec_.resourceFields, (std::map<std::string, std::string>{{"licA", "4"}}));

    // With nothing configured every item is unknown.
    rec_.resources.clear();
    rec_.messages.clear();
    rec_.resourceFields.clear();
    EXPECT_EQ(build_restore_resources("licA(4)"), 0);
    EXPECT_EQ(rec_.messages, "2539-188 The consumable resource licA is not defined.  It is ignored.\n");
    EXPECT_TRUE(rec_.resourceFields.empty());
}

TEST_F(BuilderResources, ABadItemEndsTheStatementWithItsMessage)
{
    // A malformed item makes the call return -1 even when the one before it was good, as with
    // licA(1) 5(2). A unit belongs to memory: after the 2 of licA(2 mb) a closing parenthesis is
    // expected, so mb is reported as a missing one.
    struct {
        const char* statement;
        int cpusMode;
        const char* message;
    } cases[] = {
        {"licA(1) 5(2)", 0, "2539-191 Syntax error in resource requirement: 5(2).\n"},
        {"lic$A(2)", 0, "2539-200 The string \"lic$A\" is not a valid consumable resource name.\n"},
        {"licA", 0, "2539-184 The resource requirement licA does not have a value.\n"},
        {"licA x", 0, "2539-184 The resource requirement licA does not have a value.\n"},
        {"licA(x)", 0, "2539-185 The resource requirement licA does not have a valid value: x.\n"},
        {"licA()", 0, "2539-185 The resource requirement licA does not have a valid value: ().\n"},
        {"ConsumableMemory(512 qq)", 0,
         "2539-185 The resource requirement ConsumableMemory does not have a valid value: 512qq.\n"},
        {"ConsumableMemory(0)", 0, "2539-186 The resource requirement ConsumableMemory must have a value greater than zero.\n"},
        {"ConsumableCpus(0)", 1, "2539-186 The resource requirement ConsumableCpus must have a value greater than zero.\n"},
        {"licA(2", 0, "2539-187 The value of the resource requirement licA is not followed by a \")\".\n"},
        {"licA(2 mb)", 0, "2539-187 The value of the resource requirement licA is not followed by a \")\".\n"},
    };
    for (const auto& c : cases) {
        rec_.messages.clear();
        rec_.resourceFields.clear();
        // The mode decides whether ConsumableCpus(0) is refused. ConsumableMemory(0) is refused
        // under mode 0 too, so for memory zero is bad without help from this setting.
        rec_.cpusMode = c.cpusMode;
        EXPECT_EQ(build_restore_resources(c.statement), -1) << c.statement;
        EXPECT_EQ(rec_.messages, c.message) << c.statement;
    }
    // Under the first mode a ConsumableCpus of 0 is a value like any other.
    rec_.cpusMode = 0;
    rec_.messages.clear();
    EXPECT_EQ(build_restore_resources("ConsumableCpus(0)"), 0) << rec_.messages;
}

class BuilderGeometry : public ::testing::Test {
protected:
    void SetUp() override
    {
        bld_new_job();
        // This error marker is a global that the check sets, so it is cleared together with the
        // job.
        found_errors = 0;
    }
    void TearDown() override { bld_free_job(); }
    qvtest::BuilderRecorder rec_;
};

TEST_F(BuilderGeometry, EveryRefusalHasItsText)
{
    // The texts are put together from pieces: "2539-1", the two digits of the row and the common
    // phrase. The first row thus expects "2539-166 For Task Geometry, task ID(s) have to be
    // specified."
    const std::string g = "2539-1";
    const std::string tg = " For Task Geometry, ";
    // Where a stray character stands decides the message. In {(0)x(1)} another group follows and
    // the answer is 73, in {(0,1)(2,3)x} the closing brace follows and it is 78, and a comma
    // between groups gives 71. An id too large for the check counts as not being an unsigned
    // integer.
    struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"   ", g + "66" + tg + "task ID(s) have to be specified."},
        {"(0,1)", g + "67" + tg + "the expression must start with a \"{\"."},
        {"{(0,1)", g + "68" + tg + "the expression must end with a \"}\"."},
        {"{(0,1)} x", g + "69" + tg + "extra character(s) are found after \"}\"."},
        {"{(0,(1))}", g + "70" + tg + "left parenthesis cannot be nested."},
        {"{(0,1),(2,3)}", g + "71" + tg + "expected \"(\", but another character is encountered."},
        {"{(0,1)(2}", g + "72" + tg + "\"(\" is encountered without a corresponding \")\"."},
        {"{ }", g + "73" + tg + "task ID(s) have to be specified within parentheses."},
        {"{(0)x(1)}", g + "73" + tg + "task ID(s) have to be specified within parentheses."},
        {"{(0,,1)}", g + "74" + tg + "the specification of task ID(s) within the parentheses is not valid."},
        {"{(0,a)}", g + "75" + tg + "a task ID has to be an unsigned integer."},
        {"{(0,99999999999)}", g + "75" + tg + "a task ID has to be an unsigned integer."},
        {"{(0,2)}", g + "76" + tg + "the range of task IDs (0 - 2) is not complete."},
        {"{(0,1)(1,2)}", g + "77" + tg + "duplicate task IDs are specified."},
        {"{(0,1)(2,3)x}", g + "78" + tg + "a non-blank character is found between \")\" and \"}\"."},
    };
    for (const auto& c : cases) {
        rec_.dialogs.clear();
        rec_.windows.clear();
        found_errors = 0;
        // The last argument 1 asks for a silent check, which must refuse the text without a
        // dialogue. The dialogues are looked at before the second call, which is expected to fill
        // them.
        EXPECT_EQ(build_check_geometry(BuilderProcs, c.text, 1), -1) << c.text;
        EXPECT_TRUE(rec_.dialogs.empty()) << c.text << ": silent";
        EXPECT_EQ(build_check_geometry(BuilderProcs, c.text, 0), -1) << c.text;
        EXPECT_EQ(rec_.dialogs, std::vector<std::string>{c.error}) << c.text;
        // One entry after both calls means that the nodes window was raised a single time for the
        // pair.
        EXPECT_EQ(rec_.windows, std::vector<BldWindow>{BLD_WIN_NODES}) << c.text;
        EXPECT_EQ(found_errors, 1) << c.text;
    }
    // Ids may be separated by blanks as well as commas, may stand in any order and may be spread
    // freely over the groups. Empty text is accepted, unlike text made of blanks, which the table
    // above refuses with 2539-166.
    for (const char* ok : {"{(0,1)(2,3)}", " { ( 0 1 ) ( 3 , 2 ) } ", "{(1)(0)}", ""}) {
        rec_.dialogs.clear();
        EXPECT_EQ(build_check_geometry(BuilderProcs, ok, 0), 0) << ok << ": " << rec_.dialogs.size();
    }

    // The setter stores only what the check accepts.
    cmdSetTaskGeometry("{(0,1)(2,3)}");
    // Task 1 appears in both groups, so this value is refused and the geometry set just before has
    // to survive.
    cmdSetTaskGeometry("{(0,1)(1,2)}");
    EXPECT_STREQ(BuilderProcs->task_geometry, "{(0,1)(2,3)}");
}

TEST(BuilderGeometryRows, NodeRowsMakeTheExpressionOrSayWhatIsWrong)
{
    // Each string is the row of one node and becomes one parenthesised group, with its blanks
    // turned into commas. Messages count nodes from 1, so the second row is Node 2. A row with no
    // usable number, such as a lone comma or a value that is too large, counts as having no task
    // ID.
    struct {
        std::vector<std::string> nodes;
        std::string expression, error;
    } cases[] = {
        {{"0,1", "2 3"}, "{(0,1)(2,3)}", ""},
        {{"0,1", "3"}, "", "2539-165 These task IDs are missing from the specified range: 2 "},
        {{"0", "0"}, "", "2539-164 Task ID 0 on Node 2 is a duplicate."},
        {{"0", ""}, "", "2539-163 A task ID is needed for Node 2."},
        {{"0", " , "}, "", "2539-163 A task ID is needed for Node 2."},
        {{"0", "99999999999"}, "", "2539-163 A task ID is needed for Node 2."},
    };
    for (const auto& c : cases) {
        std::string expr, error;
        // The result is true exactly when there is no error text. On failure the expression stays
        // empty, so a caller cannot pick up half of it.
        EXPECT_EQ(bld_compose_geometry(c.nodes, &expr, &error), c.error.empty()) << error;
        EXPECT_EQ(expr, c.expression);
        EXPECT_EQ(error, c.error);
    }
    // Ids beyond the first 512 are taken; a huge one lists only the first missing ids.
    std::vector<std::string> many;
    // The rows run from 599 down to 0, one id for each node. The range is therefore complete
    // although it is given backwards, and the expression keeps the row order.
    for (int i = 0; i < 600; i++)
        many.push_back(std::to_string(599 - i));
    std::string expr, error;
    EXPECT_TRUE(bld_compose_geometry(many, &expr, &error)) << error;
    EXPECT_EQ(expr.substr(0, 12), "{(599)(598)(");
    // Ids 0 and 2000000000 leave 1999999999 numbers missing between them. Listing them in full
    // would be hopeless, so the message must stay under 400 characters and end in dots.
    EXPECT_FALSE(bld_compose_geometry({"0", "2000000000"}, &expr, &error));
    EXPECT_EQ(error.size() < 400u && error.substr(error.size() - 4) == "... ", true) << error.size();
}

}  // namespace
