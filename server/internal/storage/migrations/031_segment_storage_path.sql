-- +goose Up
ALTER TABLE segments ADD COLUMN storage_path TEXT NOT NULL DEFAULT '';

-- +goose Down
ALTER TABLE segments DROP COLUMN storage_path;
