-- +goose Up
-- Listings and timelines of one camera read their rows from the index alone:
-- a node records every camera at once, so a camera's rows lie scattered over
-- the whole table, one page per row, while its index entries lie together.
DROP INDEX idx_segments_camera_start;
CREATE INDEX idx_segments_camera_start
    ON segments(camera_id, start_time, end_time, storage_key, file_size);

-- +goose Down
DROP INDEX idx_segments_camera_start;
CREATE INDEX idx_segments_camera_start ON segments(camera_id, start_time);
