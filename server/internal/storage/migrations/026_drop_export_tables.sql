-- +goose Up
DROP TABLE IF EXISTS export_chunks;
DROP TABLE IF EXISTS export_jobs;
