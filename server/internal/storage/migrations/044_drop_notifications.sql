-- +goose Up
DROP TABLE IF EXISTS notification_recipients;
DROP TABLE IF EXISTS notifications;
