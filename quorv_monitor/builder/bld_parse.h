// The builder's readers of the texts a job command file holds for a step: set values, the
// resources statement and the task geometry, and the composition of a geometry from the
// geometry window's node rows. No toolkit: dialogues and the resources window's fields go
// through the window hooks.
#ifndef QV_BLD_PARSE_H
#define QV_BLD_PARSE_H

#include <string>
#include <vector>

#include "bld_model.h"
#include "qvapi/expr_postfix.h"
#include "qvapi/keytab.h"

// Normalises a set value in place: braces and double quotes become blanks, the items are
// left separated by one blank with one blank after the last; returns the first item.
char* build_strip_set(char* text);

// The keyword table's rows sorted by own and by NQS spelling (built on first use), and the
// type code of a keyword or name (-1 when neither knows it).
extern const QvKeyword** Gyrfal_Keywords;
extern const QvKeyword** Nqs_Keywords;
int bld_keyword_code(const char* name, bool nqs);

// Requirement expressions in the builder's own shape: 0 every name known, once, with its own
// operator; 16 at an unknown name; 4 otherwise. Counts the Adapter names into found_adapter.
int display_requirements(const QvPostfix* expression);
// Takes a class-0 expression apart into the fields of the Requirements (kind 1), Preferences
// (0) or Meshvale (2) window: the step's setters always, the window fields while display.
void build_parse_requirements(const QvPostfix* expression, const QvKeyword** keywords, int kind, int display);
// One reduction of the evaluation stack; a NULL stack empties the accumulators.
char* build_CreateSubExpr(const char* op, QvParseStack* stack, int kind, int display);
// An Adapter requirement turned into the MPI area of the network window.
void build_adapter_to_network(const char* adapter);
// A network statement "sn_all,shared,us,high" into the MPI (index 0) or DRAV (1) area and
// the step; source names the statement's origin in messages, display also fills the window.
void build_set_network(const char* protocol, int index, const char* statement, const char* source, int display);
// The answer to the znt_user conversion question: "network.MPI", "network.DRAV" or
// "Nothing; Ignore it".
void adapt2net_cb(const char* choice);
extern int found_adapter;
extern int conv_adapter;
extern int conv_znt_user;

// Checks a task geometry "{(0,1)(2,3)}": 0 valid, -1 not. An empty text is valid and clears
// the step's task_geometry_flag. Unless silent, the reason opens an error dialogue on the
// nodes window and sets found_errors.
int build_check_geometry(BuildStepRecord* step, const char* text, int silent);

// The geometry window's rows (node 1 first) as an expression. false with the dialogue text
// in *error when a node has no id, an id repeats or an id of the range is missing.
bool bld_compose_geometry(const std::vector<std::string>& nodes, std::string* expression, std::string* error);

// Spreads a resources statement "ConsumableMemory(512 mb) licA(2)" over the resources
// window's fields (BuilderHooks::resourceField): 0, or -1 after a message.
int build_restore_resources(const char* statement);

#endif
