// QvGetOpt: the option parser of the command-line clients.
#include "qvapi/getopt.h"

#include <cstdlib>
#include <cstring>

namespace {

// Splits a command line into options and their values, steered by an option string in which a
// letter may carry a modifier: ':' for one value, '^' for a list, '#' for a signed list, '!' plus
// a character for a list of words with that prefix. Each call of next() moves pos_ and inWord_
// forward and refills values_, which the value, size and list accessors then read. Callers
// therefore fetch the values before calling next() again, and stop at -1.
bool isOptionWord(const std::string& w)
{
    return w.size() >= 2 && w[0] == '-';
}

// Unlike isOptionWord this also accepts a lone "-", so such a word ends a value list although it
// is not an option itself.
bool beginsWithDash(const std::string& w)
{
    return !w.empty() && w[0] == '-';
}

bool isSign(const std::string& w)
{
    return w == "+" || w == "-";
}

}  // namespace

QvGetOpt::QvGetOpt(int argc, char** argv, const char* optstring, char separator)
    : optstring_(optstring != nullptr ? optstring : ""), separator_(separator), pos_(0), inWord_(0)
{
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; i++)
        words_.push_back(argv[i]);
}

QvGetOpt::~QvGetOpt() {}

// Returns 0 when the string can be parsed, else -1. In "a:b!+c" the loop visits a, b and c and
// steps over their modifiers.
int QvGetOpt::check_valid_optlist()
{
    const std::string& o = optstring_;
    for (size_t i = 0; i < o.size(); i++) {
        char c = o[i];
        if (c == ':' || c == '^' || c == '#' || c == '!' || c == '@' || c == '-')
            return -1;   // a modifier (or a reserved letter) where a letter belongs
        if (i + 1 < o.size()) {
            char m = o[i + 1];
            if (m == ':' || m == '^' || m == '#') {
                i++;
            } else if (m == '!') {
                // '!' needs one more character, the prefix; "b!" alone is rejected.
                if (i + 2 >= o.size())
                    return -1;
                i += 2;
            }
        }
    }
    return 0;
}

// Looks the letter up by walking the option string in the same steps as check_valid_optlist. The
// prefix is written only for a matching '!' letter.
QvGetOpt::Kind QvGetOpt::kindOf(char letter, char* prefix) const
{
    const std::string& o = optstring_;
    for (size_t i = 0; i < o.size(); i++) {
        char c = o[i];
        char m = i + 1 < o.size() ? o[i + 1] : '\0';
        Kind k = FLAG;
        size_t skip = 0;
        if (m == ':') {
            k = VALUE;
            skip = 1;
        } else if (m == '^') {
            k = LIST;
            skip = 1;
        } else if (m == '#') {
            k = SIGNED_LIST;
            skip = 1;
        } else if (m == '!' && i + 2 < o.size()) {
            k = PREFIX_LIST;
            skip = 2;
            if (c == letter && prefix != nullptr)
                *prefix = o[i + 2];
        }
        if (c == letter)
            return k;
        // Without the skip, modifiers and prefix characters would be taken for option letters: in
        // "b!+c" the '+' would look like a flag.
        i += skip;
    }
    return UNKNOWN;
}

// Appends the non-empty pieces of word; with ',' as separator "a,,b" gives a and b.
void QvGetOpt::splitInto(const std::string& word, std::vector<std::string>& out) const
{
    size_t start = 0;
    while (start <= word.size()) {
        size_t end = word.find(separator_, start);
        if (end == std::string::npos)
            end = word.size();
        if (end > start)
            out.push_back(word.substr(start, end - start));
        start = end + 1;
    }
}

int QvGetOpt::next(char* option)
{
    values_.clear();
    size_t offset = 1;
    // Continues inside a word of grouped flags. For "-ab" the first call returns a and sets
    // inWord_ to 2 with pos_ unchanged; the second reads b at offset 2 and moves on to the next
    // word.
    if (inWord_ > 0) {
        offset = inWord_;
        inWord_ = 0;
    } else {
        if (pos_ >= words_.size())
            return -1;
        if (!isOptionWord(words_[pos_])) {
            // A run of words that belong to no option.
            while (pos_ < words_.size() && !isOptionWord(words_[pos_]))
                values_.push_back(words_[pos_++]);
            // '@' marks words without an option, which is why check_valid_optlist refuses it as a
            // letter.
            if (option != nullptr)
                *option = '@';
            return '@';
        }
    }
    const std::string word = words_[pos_];
    char letter = word[offset];
    std::string rest = word.substr(offset + 1);
    char prefix = '\0';
    Kind kind = kindOf(letter, &prefix);
    // An unknown letter is returned like a flag, with no values, and the rest of its word is still
    // read as letters.
    if (kind == FLAG || kind == UNKNOWN) {
        if (!rest.empty())
            inWord_ = offset + 1;   // grouped flags: the next letter of the same word
        else
            pos_++;
    } else {
        pos_++;
        switch (kind) {
        case VALUE:
            // A value attached to the letter is taken whole, not split at the separator. Otherwise
            // the next word is used unless it starts with a dash, and values_ may stay empty.
            if (!rest.empty())
                values_.push_back(rest);
            else if (pos_ < words_.size() && !beginsWithDash(words_[pos_]))
                values_.push_back(words_[pos_++]);
            break;
        case SIGNED_LIST:
            if (!rest.empty()) {
                splitInto(rest, values_);
            } else if (pos_ < words_.size() && (words_[pos_][0] == '+' || words_[pos_][0] == '-')) {
                std::vector<std::string> first;
                splitInto(words_[pos_++], first);
                // A sign standing alone is joined to the first name after it: with ',' as
                // separator both "+,a" and "+ a" become "+a". Names after that stay as they are.
                if (!first.empty() && isSign(first[0])) {
                    if (first.size() > 1) {
                        first[0] += first[1];
                        first.erase(first.begin() + 1);
                    } else if (pos_ < words_.size() && !beginsWithDash(words_[pos_])) {
                        std::vector<std::string> more;
                        splitInto(words_[pos_++], more);
                        if (!more.empty()) {
                            first[0] += more[0];
                            first.insert(first.end(), more.begin() + 1, more.end());
                        }
                    }
                }
                values_.insert(values_.end(), first.begin(), first.end());
            }
            while (pos_ < words_.size() && !beginsWithDash(words_[pos_]))
                splitInto(words_[pos_++], values_);
            break;
        case LIST:
            if (!rest.empty())
                splitInto(rest, values_);
            while (pos_ < words_.size() && !beginsWithDash(words_[pos_]))
                splitInto(words_[pos_++], values_);
            break;
        case PREFIX_LIST:
            if (!rest.empty())
                splitInto(rest, values_);
            // Only words starting with the prefix character belong to this list, and they keep
            // that character.
            while (pos_ < words_.size() && !words_[pos_].empty() && words_[pos_][0] == prefix)
                splitInto(words_[pos_++], values_);
            break;
        default:
            break;
        }
    }
    if (option != nullptr)
        *option = letter;
    // The cast keeps letters above 127 from turning negative and colliding with the -1 that means
    // the end.
    return static_cast<unsigned char>(letter);
}

// Gives the caller its own null-terminated copy, to be released with freelist. Null means no
// values or no memory.
char** QvGetOpt::list()
{
    if (values_.empty())
        return nullptr;
    char** out = static_cast<char**>(calloc(values_.size() + 1, sizeof(char*)));
    if (out == nullptr)
        return nullptr;
    for (size_t i = 0; i < values_.size(); i++) {
        out[i] = strdup(values_[i].c_str());
        if (out[i] == nullptr) {
            // The array was zeroed, so freelist stops at the slot whose copy failed.
            freelist(&out);
            return nullptr;
        }
    }
    return out;
}

// The pointer leads into values_ and is good only until the next call of next().
const char* QvGetOpt::value()
{
    return values_.empty() ? nullptr : values_[0].c_str();
}

int QvGetOpt::listsize()
{
    return static_cast<int>(values_.size());
}

void QvGetOpt::freelist(char*** list)
{
    if (list == nullptr || *list == nullptr)
        return;
    for (char** p = *list; *p != nullptr; p++)
        free(*p);
    // Clearing the caller's pointer after this makes a second freelist call harmless.
    free(*list);
    *list = nullptr;
}
