// The back-off of the machine queues between failed attempts, from the keyword
//   QUEUE_RETRY_BACKOFF = <first ms> <largest ms>        (default 1000 30000)
// The wait doubles from the first value up to the largest.
#ifndef QVAPI_MACHINE_QUEUE_BACKOFF_H
#define QVAPI_MACHINE_QUEUE_BACKOFF_H

// The configured values, or the defaults: false (one log line) when the keyword is set but
// not two numbers with 1 <= first <= largest <= 3600000.
bool qv_queue_retry_backoff(int* first_ms, int* max_ms);

#endif
