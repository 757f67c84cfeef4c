// Shell words for the command lines the graphical client hands to "/bin/sh -c": every id, name
// or typed value enters a line through these, so the shell never interprets it.
#ifndef XQ_SHELL_QUOTE_H
#define XQ_SHELL_QUOTE_H

#include <string>

// `text` as one single-quoted shell word ("'" written "'\''"); NULL or "" gives ''.
std::string xq_shell_quote(const char* text);

// Appends a blank and xq_shell_quote(text) to *line.
void xq_shell_append(std::string* line, const char* text);

// A typed list (users, groups, classes, file names) split at blanks and tabs, each word quoted,
// joined by one blank; an empty or all-blank list gives "".
std::string xq_shell_quote_words(const char* list);

#endif
