-- +goose Up
ALTER TABLE audit_log ADD COLUMN request_id TEXT NOT NULL DEFAULT '';

-- +goose Down
ALTER TABLE audit_log DROP COLUMN request_id;
