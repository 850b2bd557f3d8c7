-- GET /api/rewards: the active rewards in stock.
SELECT id, title, description, image_url, price_stars, delivery_type, instructions, stock, is_active, created_at FROM rewards
WHERE is_active = true AND (stock > 0 OR stock = -1) -- Using -1 for infinite stock
ORDER BY price_stars ASC;
