#pragma once

// The library's entry points: its initialisation and its FIPS answers.

namespace qel::lc {

/**
 * The library's initialisation entry. It does nothing: processor detection already ran at load
 * time and every table is built on first use behind its own once-guard.
 */
void library_init_noop();

/** 1 when the library runs in FIPS mode; this library has none, so always 0. */
int fips_mode_query();

/** 1 when key generation must take its validated path; always 0, so the ordinary path is taken. */
int fips_keygen_mode();

}  // namespace qel::lc
