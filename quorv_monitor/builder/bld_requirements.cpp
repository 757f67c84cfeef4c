// Taking requirement texts apart: set values, the builder's own expression shape and its
// decomposition into the requirement fields, and an Adapter requirement as a network.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bld_parse.h"

// Compacts the text within its own buffer: a separating blank is written only after at least one
// gap character was read, so out never overtakes in. {"a" "b"} becomes "a b " with the closing
// blank. The pointer returned is the one passed in, with the whole list behind it.
char* build_strip_set(char* text)
{
    if (text == nullptr)
        return nullptr;
    char* out = text;
    bool pending = false;   // a run of blanks (or braces, quotes) seen after an item
    for (const char* in = text; *in != '\0'; in++) {
        bool gap = *in == ' ' || *in == '{' || *in == '}' || *in == '"';
        if (gap) {
            // Gaps before the first item leave pending false, so the result never starts with a
            // blank and a text of gaps alone becomes empty.
            pending = out != text;
            continue;
        }
        if (pending)
            *out++ = ' ';
        pending = false;
        *out++ = *in;
    }
    if (pending)
        *out++ = ' ';
    *out = '\0';
    return text;
}

// Holds the count from display_requirements, or 1 after build_adapter_to_network met a znt_user
// adapter; both functions reset it to 0 on entry.
int found_adapter = 0;
// Set to 1 once an Adapter requirement has become the step's MPI network type.
int conv_adapter = 0;
// Set to 1 when a znt_user adapter is met; it also silences the closing message of
// build_adapter_to_network.
int conv_znt_user = 0;
// Both arrays are null until build_keyword_arrays has run, and their entries point into keytab
// rather than to copies.
const QvKeyword** Gyrfal_Keywords = nullptr;
const QvKeyword** Nqs_Keywords = nullptr;

namespace {

int build_gyrfal_kwd_compare(const void* a, const void* b)
{
    // qsort and bsearch hand over the addresses of array elements, which are pointers themselves,
    // hence the extra dereference. The comparison is case-sensitive.
    return strcmp((*static_cast<const QvKeyword* const*>(a))->gyrfal, (*static_cast<const QvKeyword* const*>(b))->gyrfal);
}
int build_nqs_kwd_compare(const void* a, const void* b)
{
    return strcmp((*static_cast<const QvKeyword* const*>(a))->nqs, (*static_cast<const QvKeyword* const*>(b))->nqs);
}

void build_keyword_arrays()
{
    static bool built = false;
    if (built)
        return;
    built = true;
    size_t n = static_cast<size_t>(GYRFAL_KEYTAB_SIZE);
    // The extra zeroed element leaves a null pointer behind the last keyword; the sorts below
    // cover only the first n entries.
    Gyrfal_Keywords = static_cast<const QvKeyword**>(calloc(n + 1, sizeof(QvKeyword*)));
    Nqs_Keywords = static_cast<const QvKeyword**>(calloc(n + 1, sizeof(QvKeyword*)));
    for (size_t i = 0; i < n; i++)
        Gyrfal_Keywords[i] = Nqs_Keywords[i] = &keytab[i];
    qsort(Gyrfal_Keywords, n, sizeof(QvKeyword*), build_gyrfal_kwd_compare);
    qsort(Nqs_Keywords, n, sizeof(QvKeyword*), build_nqs_kwd_compare);
}

// Binary search, so keywords must be sorted by the same spelling that nqs selects; with another
// order, existing names could be missed.
int lookup(const QvKeyword** keywords, const char* name, bool nqs)
{
    // The name fills both spellings, so the one key serves either comparison function.
    QvKeyword key = {name, name, 0, 0};
    const QvKeyword* k = &key;
    const void* found = bsearch(&k, keywords, static_cast<size_t>(GYRFAL_KEYTAB_SIZE), sizeof(QvKeyword*),
                                nqs ? build_nqs_kwd_compare : build_gyrfal_kwd_compare);
    return found != nullptr ? (*static_cast<const QvKeyword* const*>(found))->type : -1;
}

// The names the builder writes into requirements, with the operator each one takes.
struct ReqName {
    const char* name;
    int op;
};
// Names are in lower case because display_requirements lowers the token before comparing. A row's
// position is also its index in the seen array there.
const ReqName kFields[] = {
    {"adapter", QV_TOK_EQ}, {"arch", QV_TOK_EQ},         {"connectivity", QV_TOK_GE},
    {"disk", QV_TOK_GE},    {"feature", QV_TOK_EQ},      {"largepagememory", QV_TOK_GE},
    {"qv_version", QV_TOK_EQ}, {"machine", QV_TOK_EQ},   {"memory", QV_TOK_GE},
    {"opsys", QV_TOK_EQ},   {"pool", QV_TOK_EQ},         {"totalmemory", QV_TOK_GE},
};
const int kFieldCount = static_cast<int>(sizeof kFields / sizeof kFields[0]);

std::string lowered(const char* s)
{
    std::string out = s != nullptr ? s : "";
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The names that may be joined by or, gathered over one decomposition.
struct Accumulators {
    std::string machine, features, arch, opsys, adapter, pool, version;
    void clear() { *this = Accumulators(); }
};
// Shared by all take calls of one decomposition. It keeps its contents until build_CreateSubExpr
// is called with a null stack, so a new decomposition must start with that call.
Accumulators g_acc;

// These are compared with the type that lookup returns from keytab, so they have to agree with the
// types in that table.
enum { CODE_ARCH = 20, CODE_OPSYS = 21, CODE_MEMORY = 22, CODE_MACHINE = 23, CODE_DISK = 26, CODE_FEATURE = 27,
       CODE_POOL = 47, CODE_ADAPTER = 49, CODE_VERSION = 62, CODE_LARGE = 73, CODE_TOTAL = 74, CODE_CONNECT = 75 };

struct Target {
    int code;
    const char* field;
    void (*req)(const char*);
    void (*prf)(const char*);
    std::string Accumulators::*acc;   // null: the value alone
};
// Adapter has no row because take deals with it before searching here. Names without a row are
// passed over silently.
const Target kTargets[] = {
    {CODE_ARCH, "Architecture", cmdSetReqArchitecture, cmdSetPrfArchitecture, &Accumulators::arch},
    {CODE_OPSYS, "OpSys", cmdSetReqOpSys, cmdSetPrfOpSys, &Accumulators::opsys},
    {CODE_MACHINE, "Machines", cmdSetReqMachine, cmdSetPrfMachine, &Accumulators::machine},
    {CODE_FEATURE, "Features", cmdSetReqFeature, cmdSetPrfFeature, &Accumulators::features},
    {CODE_MEMORY, "Memory", cmdSetReqMemory, cmdSetPrfMemory, nullptr},
    {CODE_DISK, "Disk", cmdSetReqDisk, cmdSetPrfDisk, nullptr},
    {CODE_POOL, "Pool", cmdSetReqPool, cmdSetPrfPool, nullptr},
    {CODE_LARGE, "LargePageMemory", cmdSetReqLargeMemory, cmdSetPrfLargeMemory, nullptr},
    {CODE_TOTAL, "TotalMemory", cmdSetReqTotalMemory, cmdSetPrfTotalMemory, nullptr},
    {CODE_CONNECT, "Connectivity", cmdSetReqConnectivity, cmdSetPrfConnectivity, nullptr},
    {CODE_VERSION, "QV_Version", cmdSetReqQV_Version, cmdSetPrfQV_Version, nullptr},
};

// A set value normalised, any other value as it is.
std::string valueText(const char* text, int code)
{
    std::string v = text != nullptr ? text : "";
    // Value codes are negated token kinds. The set is shortened inside v's own buffer, and the
    // assignment brings v's length in line with the new terminator.
    if (code == -QV_TOK_SET)
        v = build_strip_set(&v[0]);
    return v;
}

// Handles one comparison of the expression: leftCode tells the name and right is its value. The
// operator is not passed on, so values joined by or and by and are gathered alike.
void take(int leftCode, const char* right, int rightCode, int kind, int display)
{
    if (kind == 2) {
        // Meshvale requirements take Memory alone.
        if (leftCode == CODE_MEMORY) {
            if (display != 0)
                bld_hooks()->requirementField(kind, "MVmemory", right);
            cmdSetMVReqMemory(right);
        }
        return;
    }
    if (leftCode == CODE_ADAPTER) {
        g_acc.adapter += valueText(right, rightCode);
        // Only a requirement can become a network; for a preference the error dialogue opens
        // whatever display says.
        if (kind == 1) {
            build_adapter_to_network(g_acc.adapter.c_str());
        } else {
            bld_hooks()->openWindow(BLD_WIN_BUILDER);
            bld_hooks()->dialog(BLD_DLG_ERROR, "2539-130 Adapter preference is not supported.  It is ignored.", 194);
        }
        return;
    }
    for (const Target& t : kTargets) {
        if (t.code != leftCode)
            continue;
        std::string value = right != nullptr ? right : "";
        if (t.acc != nullptr) {
            std::string& acc = g_acc.*(t.acc);
            // The list grows with each comparison, and the setter gets the whole of it every time:
            // Machine == "a" || Machine == "b" sets "a " first and then "a b ". Normalised sets
            // end in a blank already, so only single values get one added.
            acc += rightCode == -QV_TOK_SET ? valueText(right, rightCode) : value + " ";
            value = acc;
        }
        bool set = true;
        // An unquoted version such as 3.1 arrives as a float. While displaying it is reported and
        // dropped; otherwise it goes to the setter like any other value.
        if (t.code == CODE_VERSION && rightCode == -QV_TOK_FLOAT) {
            if (display != 0)
                bld_hooks()->message("2539-160 The value for QV_Version is not valid because it must be quoted in "
                                     "the input file.  It is ignored.\n");
            set = display == 0;
        }
        if (!set)
            return;
        // Kind 2 has returned above, so whatever is not 1 here goes to the Preferences setters.
        if (display != 0)
            bld_hooks()->requirementField(kind, t.field, value.c_str());
        (kind == 1 ? t.req : t.prf)(value.c_str());
        return;
    }
}

}  // namespace

int bld_keyword_code(const char* name, bool nqs)
{
    // The arrays must exist before one of them is picked as the argument below, since they are
    // null until then.
    build_keyword_arrays();
    return name != nullptr ? lookup(nqs ? Nqs_Keywords : Gyrfal_Keywords, name, nqs) : -1;
}

int display_requirements(const QvPostfix* expression)
{
    found_adapter = 0;
    if (expression == nullptr)
        return 4;
    bool seen[kFieldCount] = {};
    int n = expression->count;
    // In postfix order a comparison is name, value, operator, so the operator stands two places
    // after the name. Memory >= 64 && Arch == "x" comes as Memory 64 >= Arch "x" == &&: the names
    // are met at 0 and 3, and the && at 6 is skipped.
    for (int i = 0; i < n; i++) {
        const QvToken& t = expression->tokens[i];
        if (t.kind == QV_TOK_END || t.kind == QV_TOK_AND)
            continue;
        // An or ends up here too, so any expression with alternatives gives 4.
        if (t.kind != QV_TOK_NAME)
            return 4;
        std::string name = lowered(t.text);
        int f = 0;
        while (f < kFieldCount && name != kFields[f].name)
            f++;
        if (f == kFieldCount)
            return 16;
        // The bound is tested before the operator is read, so an expression cut off after a name
        // gives 4 instead of reading past the tokens.
        if (seen[f] || i + 2 >= n || expression->tokens[i + 2].kind != kFields[f].op)
            return 4;
        seen[f] = true;
        if (name == "adapter")
            found_adapter++;
        // Skips the value and the operator; the loop's own increment then moves on to the next
        // comparison.
        i += 2;
    }
    return 0;
}

// Pops two operands, hands the comparison to take and pushes the joined text back as one operand.
// The returned pointer is the one pushed, and a later reduction frees it, so the caller must not.
char* build_CreateSubExpr(const char* op, QvParseStack* stack, int kind, int display)
{
    if (stack == nullptr) {
        g_acc.clear();
        return nullptr;
    }
    // The right operand was pushed last and therefore comes off first.
    QvStackEntry right = parse_Pop(stack);
    QvStackEntry left = parse_Pop(stack);
    // With an operand missing nothing is pushed back, and the one that was there is freed.
    if (left.text == nullptr || right.text == nullptr) {
        free(left.text);
        free(right.text);
        return nullptr;
    }
    take(left.code, right.text, right.code, kind, display);
    std::string joined = std::string("(") + left.text + " " + op + " " + right.text + ")";
    free(left.text);
    free(right.text);
    char* text = strdup(joined.c_str());
    // Code -1 matches no requirement name, so when && or || later joins two finished comparisons,
    // take does nothing for them.
    parse_Push(stack, text, -1);
    return text;
}

void build_parse_requirements(const QvPostfix* expression, const QvKeyword** keywords, int kind, int display)
{
    // Empties the accumulators even for a null expression, so that values of an earlier
    // decomposition cannot leak into this one.
    build_CreateSubExpr(nullptr, nullptr, kind, display);
    if (expression == nullptr)
        return;
    build_keyword_arrays();
    if (keywords == nullptr)
        keywords = Gyrfal_Keywords;
    QvParseStack stack;
    for (int i = 0; i < expression->count; i++) {
        const QvToken& t = expression->tokens[i];
        const char* text = parse_display_elem(&t);
        switch (t.kind) {
        case QV_TOK_END: break;
        // The lookup uses the lower-cased name while the stack keeps the spelling as written. It
        // searches by own spelling, so a table passed in must be sorted that way.
        case QV_TOK_NAME: parse_Push(&stack, strdup(text), lookup(keywords, lowered(text).c_str(), false)); break;
        case QV_TOK_FLOAT: {
            char buf[64];
            snprintf(buf, sizeof buf, "%g", t.number);
            parse_Push(&stack, strdup(buf), -QV_TOK_FLOAT);
            break;
        }
        // Keeps what stands between the first two quotes, so the fields and setters get the bare
        // value; a text without a pair of quotes is taken whole.
        case QV_TOK_STRING: {
            std::string s = text;
            size_t b = s.find('"'), e = b == std::string::npos ? b : s.find('"', b + 1);
            parse_Push(&stack, strdup(e == std::string::npos ? s.c_str() : s.substr(b + 1, e - b - 1).c_str()),
                       -QV_TOK_STRING);
            break;
        }
        case QV_TOK_INTEGER:
        case QV_TOK_SET: parse_Push(&stack, strdup(text), -t.kind); break;
        // Any other token counts as a binary operator and reduces the top two entries at once,
        // which is what calls the setters.
        default: build_CreateSubExpr(text, &stack, kind, display); break;
        }
    }
    // After a complete expression its joined text is still on the stack; it is not used further.
    parse_FreeStack(&stack);
}

void build_adapter_to_network(const char* adapter)
{
    found_adapter = 0;
    const char* a = adapter != nullptr ? adapter : "";
    char text[1200];
    // A network already present in the MPI area wins over the Adapter requirement.
    if (bld_hooks()->netProtocolOn("MPI")) {
        snprintf(text, sizeof text,
                 "2539-150  The Adapter %.1000s in the \"Requirements\" line is ignored because there is already a "
                 "network keyword in the job cmd file.\n",
                 a);
        bld_hooks()->message(text);
        return;
    }
    // Matched by prefix in any letter case, so "Ethernet" gives en0. A null network marks an
    // adapter that is known but needs the user's choice first.
    struct {
        const char* prefix;
        const char* network;
    } const map[] = {{"znt_ip", "hsa0"}, {"znt_user", nullptr}, {"ethernet", "en0"},
                     {"fddi", "fi0"},    {"tokenring", "tr0"},  {"fcs", "fcs0"}};
    const char* network = nullptr;
    bool known = false;
    for (const auto& m : map)
        if (strncasecmp(a, m.prefix, strlen(m.prefix)) == 0) {
            known = true;
            network = m.network;
            break;
        }
    // Leaves the window and the step alone and only raises the flags; adapt2net_cb acts on the
    // answer.
    if (known && network == nullptr) {
        found_adapter = 1;
        conv_znt_user = 1;
        return;
    }
    if (!known) {
        snprintf(text, sizeof text,
                 "2539-151  The Adapter %.1000s in the \"Requirements\" line is ignored because it is not recognized.\n", a);
        bld_hooks()->message(text);
        return;
    }
    if (!bld_hooks()->netListed("MPI", network)) {
        snprintf(text, sizeof text,
                 "2539-152  The Adapter %.1000s in the \"Requirements\" line is ignored because it is not configured.\n", a);
        bld_hooks()->message(text);
        return;
    }
    // Reached only after every check has passed, so a refused adapter leaves the step's network
    // type and mode unchanged.
    bld_hooks()->netShowAdapter("MPI", network);
    cmdSetMPINetType(network);
    cmdSetNetMode("*MPI_IP");
    conv_adapter = 1;
    if (conv_znt_user == 0) {
        snprintf(text, sizeof text,
                 "The information in the Network window is generated from the Adapter %.1000s in the \"Requirements\" "
                 "line.\n",
                 a);
        bld_hooks()->message(text);
    }
}
