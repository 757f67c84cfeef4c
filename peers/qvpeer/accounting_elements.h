// qvpeer's forms for the accounting commands.
//
//   qvpeer mkelem cmdparms [--flags N] [--uid N] [--user U] [--host H]
//   qvpeer mkelem status [--state S] [--usage stime=N,utime=N[,starter_stime=N,...]]
//   qvpeer mkelem machine-statuses --entry NAME[:stime=N,utime=N] ...
//       (an AttributedList<QvMachine, Status>; an entry without usage has a status without
//       one)
// Script lines:
//   read-elem         read one element; print "elem TYPE SUBTYPE", then for a context one
//                     "CODE NAME VALUE" line per attribute of its table (a plain element:
//                     "value V")
//   recv-file PATH    receive a file sent by the library's NetFile into PATH; print
//                     "file N bytes"
#ifndef QV_PEERS_QVPEER_ACCOUNTING_ELEMENTS_H
#define QV_PEERS_QVPEER_ACCOUNTING_ELEMENTS_H

#include <string>

class Element;
class QvStream;

// The element of an accounting mkelem kind (argv: the options after the kind), or null for
// another kind or a bad option.
Element* qvpeer_mkelem_accounting(const std::string& kind, int argc, char** argv);
// 0, or 1 with error.
int qvpeer_read_elem(QvStream& s, std::string& error);
// Reads one element holding a machine list with statuses (HierarchicalStatusCmd's) and
// prints "machine NAME" and the status's lines as read-elem does; 1 with error on failure.
int qvpeer_read_machine_statuses(QvStream& s, std::string& error);
int qvpeer_recv_file(QvStream& s, const std::string& path, std::string& error);

#endif
