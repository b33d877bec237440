/*
 * lqffa.h - the folder-access library: a registry of folder backends with
 * paged listing, entry validation and JSON interchange.
 */
#ifndef LQFFA_H
#define LQFFA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* (folder access: declarations go here) */

#ifdef __cplusplus
}
#endif

#endif /* LQFFA_H */
