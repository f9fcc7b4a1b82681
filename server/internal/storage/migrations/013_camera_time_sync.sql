-- +goose Up
ALTER TABLE cameras ADD COLUMN last_time_sync TEXT;
ALTER TABLE cameras ADD COLUMN time_drift_ms INTEGER;

-- +goose Down
ALTER TABLE cameras DROP COLUMN time_drift_ms;
ALTER TABLE cameras DROP COLUMN last_time_sync;
