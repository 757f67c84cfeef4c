// Element fixtures of qvpeer: the generator qvpeer mkelem.
//
//   qvpeer mkelem ctlparms [--uid N] [--user NAME] [--host H] [--op N] [--words a,b,...]
//   qvpeer mkelem int V
//   qvpeer mkelem string S
//   qvpeer mkelem step --id ID [--machine M]... [--level N]
//   qvpeer mkelem hier-cmd --id ID --code N [--dispatch T] [--passive a,b,...]
//   qvpeer mkelem hier-start --id ID --job FILE [--first N] [--job-map TEXT] [--cred-map TEXT]
// write one element in its wire form (no record marks) to standard output, like mkjob;
// "elem-file FILE" in a script writes those bytes into the current record.
#ifndef QV_PEERS_QVPEER_ELEMENTS_H
#define QV_PEERS_QVPEER_ELEMENTS_H

#include <string>

class Element;
class QvStream;

// The fan-out payload of a hier-* kind (argv: the options after the kind), or null
// (hier_elements.cpp).
Element* qvpeer_mkelem_hier(const std::string& kind, int argc, char** argv);

// A whole decimal, octal or hexadecimal int option value (false for anything else).
bool qvpeer_number(const char* text, int& out);

// The mkelem command (args: the words after "mkelem"): exit status 0, or 1 with a message.
int qvpeer_mkelem(int argc, char** argv);

// mkelem remote-ctl / return-data (remote_elements.cpp); null for a bad option.
Element* qvpeer_mkelem_remote(const std::string& kind, int argc, char** argv);

// mkelem makeres / reservation (reservation_elements.cpp); null for a bad option.
Element* qvpeer_mkelem_reservation(const std::string& kind, int argc, char** argv);

#endif
