#pragma once

// Where one download unit stands, as the status line tells it: the scheduler
// shows the state of the unit in front, and the texts choose their wording
// and byte counts by it.
enum class DownloadState {
    Idle,          // not started, or waiting for its next attempt
    NetworkFailed, // the request failed; retried after a delay
    CheckFailed,   // the body failed its size or MD5 check; retried after a delay
    Downloading,   // the body is on its way, or has arrived and waits for the check
    Saving,
    Unpacking, // unpacked or checked on the pool
};
