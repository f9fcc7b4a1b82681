-- +goose Up
CREATE TABLE metrics_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    timestamp TEXT NOT NULL,
    data TEXT NOT NULL
);

CREATE INDEX idx_metrics_history_ts ON metrics_history(timestamp);

-- +goose Down
DROP TABLE metrics_history;
