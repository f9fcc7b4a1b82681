-- +goose Up
-- Incidents are listed newest first by instant, the row id breaking ties, so
-- that a listing reads its rows in order from an index and stops at its limit
-- (text order is instant order only across seconds).
CREATE INDEX idx_incidents_instant ON incidents(nvr_ts(created_at));
CREATE INDEX idx_incidents_camera_instant ON incidents(camera_id, nvr_ts(created_at));

-- +goose Down
DROP INDEX idx_incidents_camera_instant;
DROP INDEX idx_incidents_instant;
