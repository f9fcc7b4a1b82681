-- +goose Up
CREATE TABLE export_jobs (
    id TEXT PRIMARY KEY,
    camera_id TEXT NOT NULL,
    start_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE export_chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL REFERENCES export_jobs(id) ON DELETE CASCADE,
    chunk_index INTEGER NOT NULL,
    storage_key TEXT NOT NULL DEFAULT ''
);

-- +goose Down
DROP TABLE export_chunks;
DROP TABLE export_jobs;
