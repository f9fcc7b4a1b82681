-- +goose Up
CREATE TABLE camera_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    node_id TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE INDEX idx_camera_events_camera_time ON camera_events(camera_id, created_at DESC);
CREATE INDEX idx_camera_events_type_time ON camera_events(event_type, created_at DESC);

CREATE TABLE notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE notification_recipients (
    notification_id INTEGER NOT NULL REFERENCES notifications(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL,
    read_at TEXT,
    PRIMARY KEY (notification_id, user_id)
);

-- +goose Down
DROP TABLE notification_recipients;
DROP TABLE notifications;
DROP TABLE camera_events;
