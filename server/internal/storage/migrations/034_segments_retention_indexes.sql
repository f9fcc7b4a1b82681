-- +goose Up
CREATE INDEX idx_segments_end_time ON segments(end_time);
CREATE INDEX idx_segments_path_start ON segments(storage_path, start_time);

-- +goose Down
DROP INDEX idx_segments_path_start;
DROP INDEX idx_segments_end_time;
