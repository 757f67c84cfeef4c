// qvqres: what the option handling (qvqres.cpp) and the listings (reservation_table.cpp)
// share: the process-wide settings of one run and the listing entry points.
#ifndef QV_COMMANDS_QVQRES_H
#define QV_COMMANDS_QVQRES_H

#include <string>
#include <vector>

#include "qvapi/api.h"

// 0 table; 2 long listing (-l); 4 raw listing (-r).
extern int query_mode;
extern int s_option;
extern int W_option;
extern int R_option;
extern int b_option;
extern int begin_time_int;
extern int e_option;
extern int end_time_int;
// The -R identifiers in full form as requested (with their occurrence numbers), sorted and
// without duplicates; the listings take each entry they show.
extern std::vector<std::string> reservationlist_with_oid;
extern QV_element* queryObj;
extern int display_record_number;
extern int res_rec_size;

// The column records of the table.
void init_default_disp_recs_qvqres();
// 1 heading, 2 separator, 8 collect the rows of the result starting at object, 4 collect
// (unless -W or -R collected already) and print and free the rows.
void DisplayStandardList(int type, void* object);
// The long (-l) and raw (-r) listings (long_list.cpp).
void DisplayLongList(void* object);
// Meshvale connection 0 "MESH", 1 "TORUS", 2 "", any other "<unknown>".
const char* enum_to_connection(int connection);
// "AxBxC" of three numbers (a static buffer), "" for NULL.
const char* numbers_to_shape(int* shape);
// Shortens name in place: kind 4 (a machine) to its first label; kind 8 (a job step
// "host.domain.job.step") to the host's first label, the job and the step. Other kinds, and
// step names with fewer than two points, stay as they are.
void chop_domain(char* name, int kind);
// The steps as long-listing lines, each shortened with chop_domain(8); nothing when either
// array is NULL.
void print_jobstep_longFormat(char** steps, int* numbers, int* last);

// The entry of reservationlist_with_oid that selects the reservation with identifier id
// (taken out of the list); false when none does.
bool take_selecting_id(const char* id, std::string& selecting);

#endif
