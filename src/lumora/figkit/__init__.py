"""The analysis and plotting library."""
