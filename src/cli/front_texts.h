/* What kelvanectl's front (front.c, plain C) prints in the very words its
 * body (kelvanectl.cpp) prints: one home for each text that both write. */
#ifndef KELVANECTL_FRONT_TEXTS_H
#define KELVANECTL_FRONT_TEXTS_H

/* Before every message on standard error. */
#define KELVANECTL_PREFIX "kelvanectl: "
/* The deadline ran out (deadline.h). */
#define KELVANECTL_TIMEOUT_REACHED "Timeout was reached"
/* The deadline ran out before the bus answered Hello. */
#define KELVANECTL_CANNOT_CONNECT "Cannot connect to "
/* Standard output failed for another reason than a reader gone. */
#define KELVANECTL_CANNOT_WRITE "Cannot write to standard output: "

#endif /* KELVANECTL_FRONT_TEXTS_H */
