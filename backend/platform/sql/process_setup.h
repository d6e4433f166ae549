// Process-wide SQLite set-up, made once at a process's start before any database opens.
#pragma once

namespace darovidiz::platform::sql {

// Turns off SQLite's memory statistics (what sqlite3_memory_used and its kin count) for the
// process. Each allocation of every connection otherwise takes the one mutex that guards them,
// which reads running on several connections at once then queue on. Takes effect only before
// SQLite's first use in the process: true when it did, false once a connection has opened (the
// statistics then go on counting).
bool SkipSQLiteMemoryStatistics();

}  // namespace darovidiz::platform::sql
