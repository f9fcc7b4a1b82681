-- +goose Up
-- The highest sequence number this node has given each origin it numbers
-- events for, kept apart from the log so that the log's bound may take any
-- row: a number handed out twice is dropped by every peer that holds the
-- first. Seeded from the log as it stands.
CREATE TABLE cluster_event_numbers (
    node_origin TEXT PRIMARY KEY,
    last_seq INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO cluster_event_numbers (node_origin, last_seq)
    SELECT node_origin, MAX(seq) FROM cluster_events GROUP BY node_origin;

-- +goose Down
DROP TABLE cluster_event_numbers;
