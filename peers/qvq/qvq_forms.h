// The listing forms of qvq beside its one-line table:
//   -l      one block per step: a "name: value" line per field the client API gives for the
//           job and the step;
//   -x -l   the same, then each machine of the step and its status there;
//   -x      one extended status line per step;
//   -w      the resource use per step and machine, from the step's statuses;
//   -b      Meshvale is not supported by this build (standard error, exit 1).
#ifndef QVQ_FORMS_H
#define QVQ_FORMS_H

#include <string>

#include "qvapi/api.h"

enum QvqForm { QVQ_TABLE = 0, QVQ_LONG = 1, QVQ_EXTENDED = 2, QVQ_USAGE = 4, QVQ_MESHVALE = 8 };

// Takes "-l", "-x", "-w" and "-b" into *form (bits of QvqForm); false for another argument.
bool qvq_form_option(const std::string& arg, int* form);
// The text of one step in the form (not QVQ_TABLE).
std::string qvq_form_step(int form, QV_element* job, QV_element* step);
// The header line of the extended status form, "" for the others.
std::string qvq_form_header(int form);

#endif
