// QvGetOpt: the option parser of the command-line clients.
//
//   QvGetOpt opts(argc, argv, "?Hvs:r:u^g^", ' ');
//   opts.check_valid_optlist();
//   char c;
//   while (opts.next(&c) != -1) {
//       switch (c) { case 'u': users = opts.list(); ...; opts.freelist(&users); break; ... }
//   }
//
// The option string: each letter (or '?') may be followed by
//   ':'   one value: the next word, unless it begins with '-' (then listsize() is 0)
//   '^'   a list: the following words up to the next word that begins with '-'
//   '#'   a list like '^' whose first word may be a signed adjustment ("+5", "-3"); a lone
//         sign word and the word after it ("- 3") are taken as one value ("-3")
//   '!c'  a list of the following words that begin with the character c; the first word that
//         does not begin with it ends the list and comes back as an ordinary word
// A value may be attached to its letter ("-sdir", "-u alice"). The values of the list kinds
// are also split at the separator character, so "-u 'a b'" names two users. Words that
// belong to no option come back as runs under the letter '@'. A letter that is not in the
// option string comes back as itself (the command has no case for it and prints its usage).
// Flags may be grouped ("-Hv").
#ifndef QVAPI_GETOPT_H
#define QVAPI_GETOPT_H

#include <string>
#include <vector>

class QvGetOpt {
public:
    QvGetOpt(int argc, char** argv, const char* optstring, char separator);
    ~QvGetOpt();

    // 0 when the option string is well formed, -1 otherwise (a modifier without a letter,
    // '!' without its character).
    int check_valid_optlist();
    // -1 when the words are used up; otherwise the letter found (or '@'), also stored in
    // *option.
    int next(char* option);
    // The values of the current option (or the words of the '@' run) as a malloc'ed,
    // NULL-terminated array of malloc'ed copies; NULL when it has none.
    char** list();
    // The first value of the current option, or NULL. The parser keeps it.
    const char* value();
    // The number of values of the current option.
    int listsize();
    // Frees an array that list() returned and sets *list to NULL.
    void freelist(char*** list);

private:
    enum Kind { FLAG, VALUE, LIST, SIGNED_LIST, PREFIX_LIST, UNKNOWN };
    Kind kindOf(char letter, char* prefix) const;
    void splitInto(const std::string& word, std::vector<std::string>& out) const;

    std::vector<std::string> words_;
    std::string optstring_;
    char separator_;
    size_t pos_;           // next word
    size_t inWord_;        // >0: next letter of a grouped flag word at this offset
    std::vector<std::string> values_;
    QvGetOpt(const QvGetOpt&) = delete;
    QvGetOpt& operator=(const QvGetOpt&) = delete;
};

#endif
