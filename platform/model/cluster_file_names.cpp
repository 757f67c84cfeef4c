// The path names of a job's cluster input and output files, made explicit where the job
// arrives from another cluster: each entry becomes "<submitting-side path> <executing-side
// path>", both absolute. A relative path is taken relative to the job's initial directory
// (that of its first step, as the submitting cluster set it) on both sides, so an entry with
// one relative path still names the same path on both clusters; "." and ".." components
// and repeated slashes are folded. Without an absolute initial directory a relative path
// stays as written, and an entry of more than two words is left alone.
#include <string>
#include <vector>

#include "job_step.h"
#include "qvapi/base/dprintf.h"
#include "qvapi/step_parts.h"

namespace {

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        size_t b = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        if (i > b)
            out.push_back(text.substr(b, i - b));
    }
    return out;
}

// An absolute path with its "", "." and ".." components folded ("/.." stays "/").
std::string folded(const std::string& path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t e = path.find('/', i);
        if (e == std::string::npos)
            e = path.size();
        std::string c = path.substr(i, e - i);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = e + 1;
    }
    std::string out;
    for (const std::string& c : parts)
        out += "/" + c;
    return out.empty() ? "/" : out;
}

// false when path is relative and there is no base to take it from.
bool resolved(const std::string& path, const std::string& base, std::string& out)
{
    if (!path.empty() && path[0] == '/') {
        out = folded(path);
        return true;
    }
    if (base.empty()) {
        out = path;
        return false;
    }
    out = folded(base + "/" + path);
    return true;
}

}  // namespace

int Job::resolveRemoteClusterFiles()
{
    std::string base;
    UiLink<Step>* cur = nullptr;
    Step* first = firstStep(cur);
    if (first != nullptr) {
        std::string dir = first->stepVars().initial_dir.data();
        if (!dir.empty() && dir[0] == '/')
            base = dir;
    }
    int unresolved = 0;
    for (Vector<string>* list : {&cluster_input_files, &cluster_output_files}) {
        for (int i = 0; i < list->size(); ++i) {
            std::vector<std::string> w = words((*list)[i].data());
            if (w.empty() || w.size() > 2)
                continue;
            std::string submitting, executing;
            bool ok = resolved(w[0], base, submitting);
            ok = resolved(w.size() == 2 ? w[1] : w[0], base, executing) && ok;
            if (!ok) {
                ++unresolved;
                dprintfx(D_ALWAYS, "Job %s: the cluster file entry \"%s\" has a relative path and the job has no "
                                   "initial directory to take it from.\n",
                         id.data(), (*list)[i].data());
            }
            (*list)[i] = string((submitting + " " + executing).c_str());
        }
    }
    return unresolved;
}
