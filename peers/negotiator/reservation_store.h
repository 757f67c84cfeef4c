// What the central-manager stand-in's reservation files share (reservations.cpp keeps the
// map): the map and its lock, the removed ids, and the deliveries to the schedds (each
// queued to the thread that retries it until the schedd answered).
//
// Lock order: the reservation lock before sched_lock, never the other way round; the
// scheduler's pass takes a snapshot (reservation_windows.h) before it takes sched_lock.
#ifndef QV_NEGOTIATOR_RESERVATION_STORE_H
#define QV_NEGOTIATOR_RESERVATION_STORE_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qv/vector.h"

class InboundTransAction;
class Reservation;

std::mutex& negotiator_res_lock();
// Under the lock: id -> the reservation (one reference held by the map).
std::map<std::string, Reservation*>& negotiator_res_map();
// Under the lock: the ids removed here (a schedd's copy of one is not taken over again).
std::set<std::string>& negotiator_res_removed();

// True in the scheduling mode (the steps of the model are the schedds' steps).
bool negotiator_res_scheduling();
// The schedd of a reservation id "host.N.r".
std::string negotiator_res_schedd_of(const std::string& id);
// Is user the reservation's owner, one of its users, or of one of its groups?
bool negotiator_res_may_use(Reservation* r, const std::string& user);

// The caller of the transaction this thread runs: its user name ("" when not authenticated)
// and whether it is an administrator; is group one of user's groups?
std::string negotiator_res_caller_name();
bool negotiator_res_caller_is_admin(InboundTransAction* t);
bool negotiator_res_in_group(const std::string& user, const std::string& group);
// The startd machines of the administration file, in its order.
std::vector<std::string> negotiator_res_startd_machines();
// Under the lock: is machine m up and free for r's windows (no reservation but except holds
// it then)?
bool negotiator_res_machine_free(const std::string& m, Reservation* r, const std::string& except);
// A copy of r (null when it cannot be made).
Reservation* negotiator_res_copy(Reservation* r);

// ChangeReservationCmd (124) with a copy of r (selector: -1 the whole reservation, else the
// occurrence r's record stands for).
void negotiator_res_send_change(Reservation* r, int selector);
// RemoveReservationCmd (125): the id as sent, the actual end, type 0 the whole reservation
// or 1 the occurrences of vec.
void negotiator_res_send_remove(const std::string& sent, const std::string& schedd, int end, int type,
                                const Vector<int>& vec);
// JobBindCmd (126) for step (an empty rid unbinds).
void negotiator_res_send_bind(const std::string& step, const std::string& rid, int method);
// The model's steps bound to reservation rid are unbound, each with 126 and an empty id to
// its schedd. Takes sched_lock (the reservation lock may be held).
void negotiator_res_unbind_steps(const std::string& rid);

#endif
