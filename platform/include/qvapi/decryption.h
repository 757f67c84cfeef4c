// deCryption: the owner check of a job that arrives at a schedd.
//
// A job submitted by a client (sender kind 0, 1 or 8) belongs to the user who sent it: its
// owner credential must name an account of this machine whose uid is the credential's uid,
// and that uid must be the uid the connection was authenticated with (MUNGE). A job relayed
// by an authenticated daemon (a schedd forwarding across clusters, a spool move) is not
// compared again: the daemon at the point of entry compared it. No key is built into the
// code; the check rests on the connection's authenticated identity only.
#ifndef QVAPI_DECRYPTION_H
#define QVAPI_DECRYPTION_H

class Job;
class PeerIdentity;

// 0 accepted, negative refused (-1 no job or no owner credential, -2 the owner is not an
// account of this machine or its uid differs from the account's, -3 the caller is not the
// owner, -4 no authenticated caller). The caller is the identity in the calling thread's
// origin record.
int deCryption(Job* job);
// The same against an explicit caller identity (null: no authenticated caller).
int deCryption(Job* job, const PeerIdentity* caller);

#endif
