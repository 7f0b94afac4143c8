# A Tkinter form on a real X display (Xvfb): widgets and ttk widgets, a
# grid, variables, an event driven with after(), a canvas exported as
# PostScript, then the window closes itself.
import tkinter as tk
from tkinter import ttk

root = tk.Tk()
root.title('Converter')
celsius = tk.StringVar(value='21.5')
result = tk.StringVar()
ttk.Label(root, text='Celsius').grid(row=0, column=0, sticky='w')
entry = ttk.Entry(root, textvariable=celsius, width=8)
entry.grid(row=0, column=1)
ttk.Label(root, textvariable=result).grid(row=1, column=0, columnspan=2)
combo = ttk.Combobox(root, values=['Fahrenheit', 'Kelvin'], state='readonly')
combo.current(0)
combo.grid(row=2, column=0, columnspan=2)
canvas = tk.Canvas(root, width=100, height=60, background='white')
canvas.grid(row=3, column=0, columnspan=2)
canvas.create_rectangle(10, 10, 90, 50, fill='steelblue')
canvas.create_text(50, 30, text='zot')


def convert():
    c = float(celsius.get())
    value = c * 9 / 5 + 32 if combo.get() == 'Fahrenheit' else c + 273.15
    result.set('%.2f %s' % (value, combo.get()))


ttk.Button(root, text='Convert', command=convert).grid(row=4, column=0, columnspan=2)


def drive():
    convert()
    print(result.get())
    combo.current(1)
    convert()
    print(result.get())
    root.update_idletasks()
    print('tk', tk.TkVersion, 'themes', 'clam' in ttk.Style().theme_names())
    print('geometry', root.winfo_reqwidth() > 0, root.winfo_ismapped())
    print('children', sorted(w.winfo_class() for w in root.winfo_children()))
    print('ps', canvas.postscript(colormode='gray').startswith('%!PS'))
    print('encoding', root.tk.call('encoding', 'system'), 'clock',
          root.tk.call('clock', 'format', 0, '-gmt', 1, '-format', '%Y'))
    root.destroy()


root.after(100, drive)
root.mainloop()
print('closed')
