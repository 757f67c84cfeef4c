// Reading the fake layer's fixture and failure switch.
#include "fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "clmx_layer.h"

namespace clmx_fake {

namespace {

// Loads the fixture file into memory and decides which calls fail and get logged. The fixture is
// read at the first fixture() call and then kept, while the failure switch and the log path are
// looked up on each call. An attribute's type follows from its name alone, and names not listed
// here are texts.
int typeOf(const std::string& name)
{
    if (name == "DeviceSubType" || name == "NetworkID" || name == "PortID")
        return MC_TYPE_UINT32;
    if (name == "LogicalID")
        return MC_TYPE_INT32;
    if (name == "NetworkID64")
        return MC_TYPE_UINT64;
    return MC_TYPE_STRING;
}

Fixture read()
{
    Fixture f;
    const char* path = getenv("QV_CLMX_FIXTURE");
    if (path == nullptr)
        return f;
    std::ifstream in(path);
    if (!in)
        return f;
    f.loaded = true;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        // A blank line yields no word and is skipped, so kind[0] is only read from a nonempty
        // word.
        if (!(words >> kind) || kind[0] == '#')
            continue;
        if (kind == "cluster") {
            words >> f.clusterName >> f.clusterId;
        } else if (kind == "node") {
            std::string n;
            words >> n;
            f.nodes.push_back(n);
        } else if (kind == "interface") {
            Interface i;
            words >> i.node;
            std::string pair;
            while (words >> pair) {
                size_t eq = pair.find('=');
                if (eq == std::string::npos)
                    continue;
                Attribute a;
                a.name = pair.substr(0, eq);
                a.type = typeOf(a.name);
                // The split is at the first '=', so a value may contain more of them, but no
                // blanks, since the line is read word by word.
                a.text = pair.substr(eq + 1);
                // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and a
                // leading 0 means octal.
                a.number = a.type == MC_TYPE_STRING ? 0 : strtoull(a.text.c_str(), nullptr, 0);
                i.attrs.push_back(a);
            }
            f.interfaces.push_back(i);
        }
    }
    return f;
}

}  // namespace

const Fixture& fixture()
{
    static const Fixture f = read();
    return f;
}

bool failing(const char* failure, const std::string& node)
{
    const char* sw = getenv("QV_CLMX_FAIL");
    if (sw == nullptr)
        return false;
    std::istringstream items(sw);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == failure)
            return true;
        // "interface_call" alone fails for all nodes, "interface_call:n1" only when the caller
        // passes n1.
        if (!node.empty() && item == std::string(failure) + ":" + node)
            return true;
    }
    return false;
}

void log(const std::string& line)
{
    const char* path = getenv("QV_CLMX_LOG");
    if (path == nullptr)
        return;
    // Opened in append mode and closed for each line, so lines from both libraries collect in one
    // file in call order.
    FILE* fp = fopen(path, "a");
    if (fp == nullptr)
        return;
    fprintf(fp, "%s\n", line.c_str());
    fclose(fp);
}

}  // namespace clmx_fake
