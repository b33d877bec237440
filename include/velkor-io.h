/*
 * velkor-io.h - the transport record through which the library does HTTP.
 *
 * The host implements the callbacks; the library never performs HTTP on
 * its own.
 */
#ifndef VELKOR_IO_H
#define VELKOR_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/* (transport record: declaration goes here) */

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_IO_H */
