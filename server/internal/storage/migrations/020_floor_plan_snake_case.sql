-- +goose Up
UPDATE floor_plans SET
    cameras = replace(cameras, '"cameraId"', '"camera_id"'),
    elements = replace(replace(elements, '"fontSize"', '"font_size"'), '"strokeWidth"', '"stroke_width"');

-- +goose Down
UPDATE floor_plans SET
    cameras = replace(cameras, '"camera_id"', '"cameraId"'),
    elements = replace(replace(elements, '"font_size"', '"fontSize"'), '"stroke_width"', '"strokeWidth"');
