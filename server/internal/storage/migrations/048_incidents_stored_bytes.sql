-- +goose Up
-- What each incident's texts take, kept in an index with its status and time,
-- so that the bound on the incidents kept is checked from the index alone.
ALTER TABLE incidents ADD COLUMN stored_bytes INTEGER GENERATED ALWAYS AS (
    length(CAST(type AS BLOB)) + length(CAST(title AS BLOB)) +
    length(CAST(description AS BLOB)) + length(CAST(camera_ids AS BLOB)) +
    length(CAST(zone AS BLOB)) + length(CAST(resolution AS BLOB)) +
    length(CAST(media AS BLOB)) + length(CAST(ref_type AS BLOB)) +
    length(CAST(ref_id AS BLOB))) VIRTUAL;
CREATE INDEX idx_incidents_kept ON incidents(status, nvr_ts(created_at), stored_bytes);

-- +goose Down
DROP INDEX idx_incidents_kept;
ALTER TABLE incidents DROP COLUMN stored_bytes;
