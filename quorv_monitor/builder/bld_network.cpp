// A network statement ("sn_all,shared,us,high,instances=2") spread over one protocol area of
// the network window and the current step, and the answer to the znt_user conversion.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bld_parse.h"

namespace {

void tell(const std::string& text)
{
    bld_hooks()->message(text.c_str());
}

std::string skip_blanks(const std::string& s)
{
    size_t i = s.find_first_not_of(" \t");
    return i == std::string::npos ? std::string() : s.substr(i);
}

std::string trim(const std::string& s)
{
    // Leading blanks go first, so a text of nothing but blanks is already empty here and comes
    // back empty. Only spaces and tabs count as blanks.
    std::string t = skip_blanks(s);
    size_t end = t.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : t.substr(0, end + 1);
}

// The whole text (blanks around it allowed) as an int; false when it is not one.
bool checked_int(const std::string& text, long* value)
{
    std::string t = trim(text);
    // strtol turns an empty text into 0 with end on the terminator, so without this test
    // "rcxtblocks=" would pass as 0.
    if (t.empty())
        return false;
    // strtol reports overflow through errno and does not clear it on success, so an older value
    // has to go first.
    errno = 0;
    char* end = nullptr;
    long v = strtol(t.c_str(), &end, 10);
    // The end test refuses trailing text such as "2x"; the explicit range matters where long is
    // wider than int. *value is untouched on failure.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    *value = v;
    return true;
}

// The text after "=" with its leading blanks skipped; false when there is no "=".
bool after_equals(const std::string& token, std::string* value)
{
    // The first "=" counts. "instances=" gives true with an empty value, which checked_int then
    // refuses.
    size_t eq = token.find('=');
    if (eq == std::string::npos)
        return false;
    *value = skip_blanks(token.substr(eq + 1));
    return true;
}

bool starts_with(const std::string& s, const char* prefix)
{
    // Only the beginning is compared, so an option still matches with blanks or "=2" behind it.
    return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// Splits the lower-cased statement at commas, takes the first token as the network type and
// matches the others against the word table, then against rcxtblocks and instances. The cmdSet
// calls run with or without display; the window hooks are called only when display is nonzero.
void build_set_network(const char* protocol, int index, const char* statement, const char* source, int display)
{
    const std::string proto = protocol != nullptr ? protocol : "";
    std::string lowered = statement != nullptr ? statement : "";
    for (char& c : lowered)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> tokens;
    size_t start = 0;
    // Each pass pushes one token, even an empty one, so tokens[0] exists for an empty or null
    // statement too. "sn_all,,us" gives "sn_all", "" and "us".
    for (;;) {
        size_t comma = lowered.find(',', start);
        tokens.push_back(lowered.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const std::string type = trim(tokens[0]);
    BuilderHooks* hooks = bld_hooks();

    if (display != 0) {
        // While displaying, a missing protocol area ends the call before any setter runs, so the
        // step keeps its values.
        if (!hooks->netArea(proto.c_str())) {
            tell("2539-140  Problem setting network." + proto + " from " + (source != nullptr ? source : "") +
                 ". It is ignored.\n");
            return;
        }
        // An unlisted type only draws a warning: it is still shown, with listed false, and still
        // set in the step.
        bool listed = hooks->netListed(proto.c_str(), type.c_str());
        if (!listed)
            tell("2539-141 " + type +
                 " is not a configured adapter name or network type. Verify the network statement before submitting "
                 "the job.\n");
        hooks->netShowType(proto.c_str(), type.c_str(), listed);
        // All toggles go off first, so that afterwards only the words of this statement are on.
        for (const char* option : {"Shared", "Not_Shared", "IP", "US", "Low", "Average", "High"})
            hooks->netOption(("*" + proto + "_" + option).c_str(), false);
    }

    // The index alone picks the setters, and every value but 1 means MPI; protocol just names the
    // window area and its toggles.
    const bool drav = index == 1;
    cmdSetNet(drav ? "DRAV" : "MPI");
    if (drav)
        cmdSetDRAVNetType(type.c_str());
    else
        cmdSetMPINetType(type.c_str());

    // The usage, mode and level words with their toggles and the setters' codes (the DRAV
    // area's codes follow the MPI area's).
    struct Word {
        const char* word;
        const char* toggle;
        void (*set)(int);
        // The offset is added for DRAV only: "high" is 2 for MPI and 2 + 3 = 5 for DRAV.
        int code, dravOffset;
    } const words[] = {
        {"shared", "Shared", cmdSetNetUsage1, 0, 2},  {"not_shared", "Not_Shared", cmdSetNetUsage1, 1, 2},
        {"us", "US", cmdSetNetMode1, 1, 2},           {"ip", "IP", cmdSetNetMode1, 0, 2},
        {"low", "Low", cmdSetNetSClass1, 0, 3},       {"average", "Average", cmdSetNetSClass1, 1, 3},
        {"high", "High", cmdSetNetSClass1, 2, 3},
    };
    // The type and at most four options; anything after them is ignored. The empty positions
    // the writer leaves between options do not count, so a statement written here reads back
    // whole.
    int options = 0;
    for (size_t i = 1; i < tokens.size() && options < 4; i++) {
        const std::string token = skip_blanks(tokens[i]);
        if (token.empty())
            continue;
        // Unknown words use up one of the four places as well: in
        // "sn_all,foo,shared,us,high,instances=2" the instances are no longer read.
        options++;
        const Word* found = nullptr;
        for (const Word& w : words)
            if (starts_with(token, w.word)) {
                found = &w;
                break;
            }
        if (found != nullptr) {
            if (display != 0)
                hooks->netOption(("*" + proto + "_" + found->toggle).c_str(), true);
            found->set(found->code + (drav ? found->dravOffset : 0));
            continue;
        }
        std::string value;
        if (starts_with(token, "rcxtblocks")) {
            if (!after_equals(token, &value))
                continue;
            long n = 0;
            std::string text;
            // text stays empty after a bad value, and that empty text still goes to the field and
            // the setter below. A good one is rewritten as a plain number, "007" as "7".
            if (!checked_int(value, &n) || n < 0)
                tell("2539-110 rCxt Blocks, " + value + ", is not valid.  It is ignored.\n");
            else
                text = std::to_string(n);
            if (display != 0)
                hooks->netValue(proto.c_str(), "rcxtblocks", text.c_str());
            if (drav)
                cmdSetDravRcxtBlocks(text.c_str());
            else
                cmdSetMpiRcxtBlocks(text.c_str());
            continue;
        }
        if (starts_with(token, "instances")) {
            if (!after_equals(token, &value))
                continue;
            long n = 0;
            std::string text;
            // "max" is the one word accepted in place of a number; unlike rcxtblocks, 0 is refused
            // here.
            if (strcasecmp(trim(value).c_str(), "max") == 0)
                text = trim(value);
            else if (!checked_int(value, &n) || n < 1)
                tell("2539-108 Instances, " + value + ", is not valid.  It is ignored.\n");
            else
                text = std::to_string(n);
            if (display != 0)
                hooks->netValue(proto.c_str(), "instances", text.c_str());
            if (drav)
                cmdSetDravInstances(text.c_str());
            else
                cmdSetMpiInstances(text.c_str());
            continue;
        }
        tell("2539-142  " + token + " is not a valid adapter usage, mode, level, or instance. It is ignored.\n");
    }
}

void adapt2net_cb(const char* choice)
{
    // No choice and the refusal both leave the window and the step as they are.
    if (choice == nullptr || strcmp(choice, "Nothing; Ignore it") == 0)
        return;
    tell("The information in the Network window is generated from the Adapter znt_user in the \"Requirements\" "
         "line.\n");
    // Any answer other than "network.DRAV" lands in the MPI area. The fixed statement sets type
    // hsa0 and mode us, which is code 1 for MPI and 1 + 2 = 3 for DRAV.
    if (strcmp(choice, "network.DRAV") == 0)
        build_set_network("DRAV", 1, "hsa0,us", "file", 1);
    else
        build_set_network("MPI", 0, "hsa0,us", "file", 1);
}
