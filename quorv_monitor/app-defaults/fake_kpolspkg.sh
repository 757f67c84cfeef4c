#!/bin/sh
# The package tool of test builds: "kpolspkg -h PATTERN" answers with the status that the file
# named by QVTEST_KPOLSPKG gives the pattern (lines "PATTERN STATUS"), 1 for any other pattern
# or without the file. Every question is appended to that file's ".calls" companion.
[ "$1" = "-h" ] || exit 2
[ -n "$QVTEST_KPOLSPKG" ] || exit 1
echo "$2" >> "$QVTEST_KPOLSPKG.calls" 2>/dev/null
[ -f "$QVTEST_KPOLSPKG" ] || exit 1
while read -r pattern status; do
    if [ "$pattern" = "$2" ]; then
        exit "$status"
    fi
done < "$QVTEST_KPOLSPKG"
exit 1
