# Thumbnails and format conversion: an image drawn, filtered, written in
# the formats a web application serves (PNG, JPEG, WebP, GIF, TIFF, BMP)
# and read back by name and by content.
from PIL import Image, ImageDraw, ImageFilter, ImageFont, ImageOps

img = Image.new('RGB', (120, 80), 'white')
draw = ImageDraw.Draw(img)
draw.rectangle((10, 10, 60, 50), fill='navy', outline='red')
draw.ellipse((50, 20, 110, 70), fill=(0, 160, 0))
draw.text((5, 60), 'zot', fill='black', font=ImageFont.load_default())
img = img.filter(ImageFilter.GaussianBlur(1))
thumb = ImageOps.contain(img, (60, 60))
print('thumb', thumb.size)
for fmt in ('PNG', 'JPEG', 'WEBP', 'GIF', 'TIFF', 'BMP'):
    name = 'out.' + fmt.lower()
    img.save(name, fmt)
    with Image.open(name) as back:
        print(fmt, back.format, back.mode, back.size)
gray = ImageOps.grayscale(img)
print('histogram', sum(gray.histogram()[:128]), sum(gray.histogram()[128:]))
print('extrema', img.getextrema())
print('registered', sorted(k for k in ('PNG', 'JPEG', 'WEBP', 'GIF', 'TIFF', 'BMP', 'ICO', 'PPM')
                           if k in Image.registered_extensions().values()))
