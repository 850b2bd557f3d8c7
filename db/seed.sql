-- Development data. Safe to load again: rows with existing keys are left alone.
-- Ids of quizzes, questions and rewards are fixed here so that re-running
-- finds them; the sequences are moved past them at the end.

-- Users (normally created by another component of the deployment).
INSERT INTO users (telegram_id, username, first_name, last_name, stars_balance) VALUES
    (1001, 'alice', 'Alice', 'Smith', 150),
    (1002, 'boris', 'Борис', NULL, 40),
    (1003, NULL, 'Carol', NULL, 0),
    (9001, 'admin', 'Admin', NULL, 0),
    (9002, 'operator', 'Operator', NULL, 0)
ON CONFLICT (telegram_id) DO NOTHING;

-- Staff.
INSERT INTO admins (telegram_id, role, name) VALUES
    (9001, 'admin', 'Admin'),
    (9002, 'operator', 'Operator')
ON CONFLICT (telegram_id) DO NOTHING;

-- Quizzes: one that cannot be repeated, one repeatable after 24 hours,
-- one repeatable at once.
INSERT INTO quizzes (id, title, description, image_url, reward_stars, has_timer, timer_per_question,
                     can_repeat, repeat_cooldown_hours, created_by) VALUES
    (1, 'Space basics', 'Five minutes about the solar system', NULL, 30, false, NULL, false, NULL, 9001),
    (2, 'Daily capitals', 'A new try every day', 'https://example.com/capitals.png', 20, true, 15, true, 24, 9001),
    (3, 'Warm-up', 'Repeat as often as you like', NULL, 5, false, NULL, true, NULL, 9002)
ON CONFLICT (id) DO NOTHING;

INSERT INTO questions (id, quiz_id, text, type, options, order_index) VALUES
    (1, 1, 'Which planet is closest to the Sun?', 'single',
     '[{"id":1,"text":"Mercury","is_correct":true},{"id":2,"text":"Venus","is_correct":false},{"id":3,"text":"Mars","is_correct":false}]',
     1),
    (2, 1, 'Which of these are gas giants?', 'multiple',
     '[{"id":1,"text":"Jupiter","is_correct":true},{"id":2,"text":"Saturn","is_correct":true},{"id":3,"text":"Earth","is_correct":false}]',
     2),
    (3, 2, 'What is the capital of France?', 'single',
     '[{"id":1,"text":"Paris","is_correct":true},{"id":2,"text":"Lyon","is_correct":false}]',
     1),
    (4, 2, 'What is the capital of Japan?', 'single',
     '[{"id":1,"text":"Osaka","is_correct":false},{"id":2,"text":"Tokyo","is_correct":true}]',
     2),
    (5, 3, '2 + 2 = ?', 'single',
     '[{"id":1,"text":"4","is_correct":true},{"id":2,"text":"5","is_correct":false}]',
     1)
ON CONFLICT (id) DO NOTHING;

-- Rewards: limited stock, unlimited (-1), sold out (0), and one inactive.
INSERT INTO rewards (id, title, description, image_url, price_stars, delivery_type, instructions, stock,
                     is_active, created_by) VALUES
    (1, 'Sticker pack', 'Five vinyl stickers', NULL, 20, 'physical', 'Pick up at the front desk', 5, true, 9001),
    (2, 'Wallpaper', 'Digital wallpaper set', NULL, 10, 'digital', 'Sent to you in the chat', -1, true, 9001),
    (3, 'Hoodie', 'Limited edition hoodie', NULL, 500, 'physical', NULL, 0, true, 9001),
    (4, 'Old mug', 'No longer offered', NULL, 50, 'physical', NULL, 10, false, 9001)
ON CONFLICT (id) DO NOTHING;

SELECT setval(pg_get_serial_sequence('quizzes', 'id'), GREATEST((SELECT max(id) FROM quizzes), 1));
SELECT setval(pg_get_serial_sequence('questions', 'id'), GREATEST((SELECT max(id) FROM questions), 1));
SELECT setval(pg_get_serial_sequence('rewards', 'id'), GREATEST((SELECT max(id) FROM rewards), 1));
