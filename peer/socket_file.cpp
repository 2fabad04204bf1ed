// Socket files made and removed safely.
