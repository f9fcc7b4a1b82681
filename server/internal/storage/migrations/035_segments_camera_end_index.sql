-- +goose Up
CREATE INDEX idx_segments_camera_end ON segments(camera_id, end_time);

-- +goose Down
DROP INDEX idx_segments_camera_end;
