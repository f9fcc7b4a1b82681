-- +goose Up
-- The thing each event is about (models::CompactKey), so that an event pulled
-- is checked against the later events about the same thing alone. Rows stored
-- before this column are given their keys at start.
ALTER TABLE cluster_events ADD COLUMN compaction_key TEXT;
CREATE INDEX idx_cluster_events_compaction_key ON cluster_events(compaction_key)
    WHERE compaction_key IS NOT NULL;

-- +goose Down
DROP INDEX idx_cluster_events_compaction_key;
ALTER TABLE cluster_events DROP COLUMN compaction_key;
